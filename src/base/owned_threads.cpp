/*
 * Runs each piece of work on its own thread, paired with a shared flag that is set once the work
 * returns; a later start uses the flags to pick out and join the ended threads.
 */
#include "base/owned_threads.h"

#include <utility>

namespace shell {

void OwnedThreads::join() {
  std::vector<Owned> threads;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_threads);
  }
  // Joined outside the lock, so that work calling start meanwhile does not deadlock.
  for (Owned& owned : threads) owned.thread.join();
}

void OwnedThreads::start(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), finished] {
    work();
    finished->store(true);
  });
  std::vector<Owned> done;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
    m_threads.push_back({std::move(thread), std::move(finished)});
  }
  // Past their last step already: these joins do not wait.
  for (Owned& owned : done) owned.thread.join();
}

}  // namespace shell
