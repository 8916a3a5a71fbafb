#pragma once
// Threads that end by themselves, owned so that none outlives what it works on. Starting one
// joins those that have finished; the owner's destructor waits for the rest, so whoever holds it
// must first have told them to end.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads() { join(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  void start(std::function<void()> work);
  // Waits for every thread started so far.
  void join();

 private:
  struct Owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex m_mutex;
  std::vector<Owned> m_threads;
};

}  // namespace shell
