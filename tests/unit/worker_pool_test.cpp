// The worker pool's end: what it runs once told to stop, what the work under way hears of it,
// and how long its owner waits for threads that will not end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/worker_pool.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Tasks queued before the stop still run (a file being written is finished); tasks spawned after
// it are dropped, with what they hold.
TEST(WorkerPool, AStoppedPoolRunsWhatWasQueuedAndDropsWhatComesAfter) {
  WorkerPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<int> ran;
  std::mutex ran_mutex;
  auto record = [&](int n) {
    std::lock_guard lock(ran_mutex);
    ran.push_back(n);
  };
  pool.spawn([&, open] {
    open.wait();
    record(1);
  });
  pool.spawn([&] { record(2); });  // queued behind the first: the pool has one worker
  pool.request_stop();
  auto held = std::make_shared<int>(3);
  pool.spawn([&, held] { record(*held); });
  EXPECT_EQ(held.use_count(), 1) << "the late task was dropped with what it held";
  gate.set_value();
  pool.stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// Work under way hears that its pool is stopping, and a wait for an answer that will never come
// (a dialog on a loop that has ended) gives up; without the stop the answer is awaited.
TEST(WorkerPool, WorkUnderWayHearsTheStopAndAWaitForAnAnswerGivesUp) {
  EXPECT_FALSE(WorkerPool::stopping()) << "no pool runs the test's own thread";
  WorkerPool pool;
  std::promise<int> never;
  std::future<int> unanswered = never.get_future();
  std::promise<void> waiting;
  std::optional<int> got = 0;
  bool stopping_before = true, stopping_after = false;
  std::optional<int> answered;
  pool.spawn([&] {
    std::promise<int> ready;
    ready.set_value(7);
    std::future<int> answer = ready.get_future();
    answered = WorkerPool::await(answer);
    stopping_before = WorkerPool::stopping();
    waiting.set_value();
    got = WorkerPool::await(unanswered);
    stopping_after = WorkerPool::stopping();
  });
  waiting.get_future().wait();
  pool.stop();
  EXPECT_EQ(answered, 7);
  EXPECT_FALSE(stopping_before);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(stopping_after);
}

// Work that does not hear the stop is waited for only until the owner's deadline; the pool can
// still be stopped once it has ended.
TEST(WorkerPool, TheOwnersWaitForThreadsThatDoNotEndHasADeadline) {
  WorkerPool pool;
  std::promise<void> gate;
  std::atomic<bool> done = false;
  pool.spawn([&, open = gate.get_future().share()] {
    open.wait();
    done = true;
  });
  pool.request_stop();
  EXPECT_FALSE(pool.join_until(std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(done);
  gate.set_value();
  EXPECT_TRUE(pool.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace shell
