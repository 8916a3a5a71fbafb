#pragma once
// The pool of blocking workers that runs asynchronous commands, file work and dialog waits.
// It grows when every worker is busy (a dialog may hold one for minutes) and lets idle workers go.
// It owns its threads: when it stops, work under way is told to end (a request in flight ends,
// a wait for a person's answer gives up) and every thread is joined, so that nothing of it still
// runs while the process's exit takes down the libraries it uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers = 64);
  ~WorkerPool();  // stop(), waiting as long as it takes
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. Once the pool is stopping it takes no more: the task is dropped.
  void spawn(std::function<void()> task);

  // Takes no more tasks and tells those under way to end (see stopping()); the tasks queued
  // already still run. Returns at once.
  void request_stop();
  // Waits until every thread of the pool has ended, at most until `deadline`; whether they all
  // did. Those still running then are let go, and the pool must not be destroyed while they run.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Both, waiting as long as it takes.
  void stop();

  // Whether the pool running the calling thread is stopping; false on any other thread. Work that
  // can last (a transfer, a wait for the person) asks, and ends when it is.
  static bool stopping();
  // Waits for `answer` unless the calling thread's pool stops first; nothing then.
  template <typename T>
  static std::optional<T> await(std::future<T>& answer) {
    using namespace std::chrono_literals;
    while (answer.wait_for(50ms) != std::future_status::ready) {
      if (stopping()) return std::nullopt;
    }
    return answer.get();
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void worker_loop(Worker* self);
  bool join(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Takes the threads of workers that have ended out of the list, to be joined outside the lock.
  std::vector<std::thread> take_ended_locked();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_ended;
  std::deque<std::function<void()>> m_tasks;
  std::list<Worker> m_threads;  // stable addresses; ended ones are joined by the next spawn or stop
  std::size_t m_max_workers;
  std::size_t m_workers = 0;  // running worker_loop
  std::size_t m_idle = 0;
  std::atomic<bool> m_stopping{false};
};

}  // namespace shell
