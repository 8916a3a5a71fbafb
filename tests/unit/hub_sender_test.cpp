// The hub sender: messages for the hub page gathered while the main thread is busy, delivered
// together.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/host.h"
#include "control/hub_sender.h"

namespace shell {
namespace {

// Messages that arrive while the main thread is busy reach the hub page together, in one
// delivery, in the order they came; a delivery that fails fails each of its messages once.
TEST(ControlRelay, MessagesGatherWhileTheMainThreadIsBusy) {
  struct Main : MainThread {
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    bool is_current() const override { return true; }
    void run() {
      auto now = std::move(tasks);
      tasks.clear();
      for (auto& task : now) task();
    }
    std::vector<std::function<void()>> tasks;
  } main;
  std::vector<std::vector<std::uint64_t>> batches;
  bool page_takes = true;
  HubSender send = batching_hub_sender(main, [&](std::vector<HubMessage> batch, const std::function<void()>&) {
    std::vector<std::uint64_t> ids;
    for (const HubMessage& m : batch) ids.push_back(m.id);
    batches.push_back(ids);
    return page_takes;
  });
  int failed = 0;
  auto counted = [&failed] { return [&failed] { ++failed; }; };

  for (std::uint64_t id : {1, 2, 3}) send({id, "{}", "s"}, counted());
  EXPECT_EQ(main.tasks.size(), 1u);
  main.run();
  send({4, "{}", "s"}, counted());
  main.run();
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}, {4}}));
  EXPECT_EQ(failed, 0);

  page_takes = false;
  for (std::uint64_t id : {5, 6}) send({id, "{}", "s"}, counted());
  main.run();
  EXPECT_EQ(batches.back(), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace shell
