/*
 * Senders and the main-thread task share one locked queue, and its posted flag keeps at most one
 * task waiting to collect.
 */
#include "control/hub_sender.h"

#include <memory>
#include <mutex>
#include <utility>

namespace shell {

HubSender batching_hub_sender(MainThread& main, HubDelivery deliver) {
  struct Queue {
    std::mutex mutex;
    std::vector<HubMessage> messages;
    std::vector<std::function<void()>> failures;
    bool posted = false;  // a delivery task is on its way to the main thread
  };
  auto queue = std::make_shared<Queue>();
  auto shared_deliver = std::make_shared<HubDelivery>(std::move(deliver));
  // Holds main by reference, so main must outlive the sender.
  return [&main, queue, shared_deliver](HubMessage message, std::function<void()> undeliverable) {
    {
      std::lock_guard lock(queue->mutex);
      queue->messages.push_back(std::move(message));
      queue->failures.push_back(std::move(undeliverable));
      // Of three sends before the task runs, the first posts it and the others only queue.
      if (std::exchange(queue->posted, true)) return;
    }
    main.post([queue, shared_deliver] {
      std::vector<HubMessage> batch;
      auto failures = std::make_shared<std::vector<std::function<void()>>>();
      {
        std::lock_guard lock(queue->mutex);
        batch.swap(queue->messages);
        failures->swap(queue->failures);
        // Cleared under the swap's lock, so a later message posts its own task.
        queue->posted = false;
      }
      // Shares ownership of the failures, so the page can refuse after this task has ended.
      const std::function<void()> undeliverable = [failures] {
        for (const auto& fail : *failures) fail();
      };
      if (!(*shared_deliver)(std::move(batch), undeliverable)) undeliverable();
    });
  };
}

}  // namespace shell
