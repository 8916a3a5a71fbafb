#include "base/worker_pool.h"

namespace shell {
namespace {

// The pool whose worker the calling thread is, if any.
thread_local WorkerPool* t_pool = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_workers) : m_max_workers(max_workers) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::spawn(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_mutex);
    ended = take_ended_locked();
    // A stopping pool drops the task, with what it holds, once the lock is let go.
    if (!m_stopping) {
      m_tasks.push_back(std::move(task));
      // An idle worker takes it when there are idle workers for every task waiting: one woken a
      // moment ago counts as idle until it takes the task it was woken for.
      if (m_idle >= m_tasks.size()) {
        m_wake.notify_one();
      } else if (m_workers < m_max_workers) {
        ++m_workers;
        Worker& worker = m_threads.emplace_back();
        worker.thread = std::thread([this, &worker] { worker_loop(&worker); });
      }
      // Otherwise the task waits for the next worker that becomes free.
    }
  }
  // Past their last step already: these joins do not wait.
  join_all(ended);
}

std::vector<std::thread> WorkerPool::take_ended_locked() {
  std::vector<std::thread> out;
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (it->ended) {
      out.push_back(std::move(it->thread));
      it = m_threads.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void WorkerPool::worker_loop(Worker* self) {
  using namespace std::chrono_literals;
  t_pool = this;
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
  self->ended = true;
  m_ended.notify_all();
}

void WorkerPool::request_stop() {
  std::lock_guard lock(m_mutex);
  m_stopping = true;
  m_wake.notify_all();
}

bool WorkerPool::join_until(std::chrono::steady_clock::time_point deadline) { return join(deadline); }

void WorkerPool::stop() {
  request_stop();
  (void)join(std::nullopt);
}

bool WorkerPool::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::thread> ended;
  bool all = true;
  {
    std::unique_lock lock(m_mutex);
    const auto none_left = [this] { return m_workers == 0; };
    if (deadline) all = m_ended.wait_until(lock, *deadline, none_left);
    else m_ended.wait(lock, none_left);
    ended = take_ended_locked();
  }
  join_all(ended);
  return all;
}

bool WorkerPool::stopping() { return t_pool && t_pool->m_stopping.load(); }

}  // namespace shell
