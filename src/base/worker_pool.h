#pragma once
// The pool of blocking workers that runs asynchronous commands, file work and dialog waits.
// It grows when every worker is busy (a dialog may hold one for minutes) and lets idle workers go.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers = 64);
  ~WorkerPool();  // lets queued tasks finish
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void worker_loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_drained;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_max_workers;
  std::size_t m_workers = 0;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace shell
