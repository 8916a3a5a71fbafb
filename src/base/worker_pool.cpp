#include "base/worker_pool.h"

#include <chrono>
#include <thread>

namespace shell {

WorkerPool::WorkerPool(std::size_t max_workers) : m_max_workers(max_workers) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(m_mutex);
  m_stopping = true;
  m_wake.notify_all();
  m_drained.wait(lock, [this] { return m_workers == 0; });
}

void WorkerPool::spawn(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  m_tasks.push_back(std::move(task));
  // An idle worker takes it when there are idle workers for every task waiting: one woken a
  // moment ago counts as idle until it takes the task it was woken for.
  if (m_idle >= m_tasks.size()) {
    m_wake.notify_one();
  } else if (m_workers < m_max_workers) {
    ++m_workers;
    std::thread([this] { worker_loop(); }).detach();
  }
  // Otherwise the task waits for the next worker that becomes free.
}

void WorkerPool::worker_loop() {
  using namespace std::chrono_literals;
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_tasks.empty()) {
      if (m_stopping) break;
      ++m_idle;
      const bool woken = m_wake.wait_for(lock, 10s, [this] { return !m_tasks.empty() || m_stopping; });
      --m_idle;
      if (!woken) break;  // idle for long enough: give the thread back
      continue;
    }
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
  --m_workers;
  if (m_workers == 0) m_drained.notify_all();
}

}  // namespace shell
