#pragma once
// How relayed messages reach the hub page: on the main thread, where its window lives, and
// together, in one delivery, when several arrive while the main thread is busy.

#include <functional>
#include <vector>

#include "base/host.h"
#include "control/control.h"

namespace shell {

// Hands a batch to the hub page (main thread). False when the page cannot take it at all; a page
// that takes it and then refuses calls `undeliverable` itself.
using HubDelivery = std::function<bool(std::vector<HubMessage> batch, const std::function<void()>& undeliverable)>;

// A HubSender that queues messages from any thread and delivers what has gathered in one task on
// `main`. When a delivery fails, every message of its batch is undeliverable.
HubSender batching_hub_sender(MainThread& main, HubDelivery deliver);

}  // namespace shell
