#pragma once
// The local control endpoint for outside tools: a loopback HTTP server whose JSON-RPC messages
// are relayed to the hub page, which decides everything they can do. At start-up it has no
// token, no running endpoint and no pending answers; only the hub page starts it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "control/request.h"

namespace shell {

// How long a relayed message waits for the hub page's reply.
inline constexpr std::chrono::milliseconds kRelayWait = std::chrono::seconds(120);

// Carries a relay script into the hub window's page, from any thread. `undeliverable` is called
// (once, on any thread) when there is no hub window or the evaluation could not be asked for.
using HubSender = std::function<void(std::string script, std::function<void()> undeliverable)>;

class Control {
 public:
  // `relay_wait` is the relay's limit; only a test of the relay itself makes it shorter.
  explicit Control(HubSender hub, std::chrono::milliseconds relay_wait = kRelayWait);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The status object: {running, url, port, token} while running, else {running: false}.
  Result<Json> start();
  void stop();
  Json status() const;
  Result<std::string> new_token();
  bool drop_session(const std::string& id);

  // Hands a message to the hub page and waits for its reply (a request thread's call).
  control::RelayOutcome relay(const Json& message, const std::string& session);
  // The hub page's reply to relay `id`; nothing when it replied with nothing. Dropped without a
  // word when nobody waits for that id any more.
  void reply(std::uint64_t id, std::optional<Json> answer);

  // The first port tried, and how many after it.
  static constexpr std::uint16_t kFirstPort = 47615;
  static constexpr int kPorts = 20;

  class Endpoint;

 private:
  struct Slot;
  void settle(std::uint64_t id, control::RelayOutcome outcome);

  HubSender m_hub;
  const std::chrono::milliseconds m_relay_wait;
  mutable std::mutex m_endpoint_mutex;
  std::shared_ptr<Endpoint> m_endpoint;
  std::mutex m_token_mutex;
  std::optional<std::string> m_token;
  std::mutex m_pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<Slot>> m_pending;
  std::atomic<std::uint64_t> m_next_id{0};
};

// The script that hands relay `id` to the hub page's bridge, or, without the bridge, reports the
// listener as missing through the command transport itself.
std::string relay_script(std::uint64_t id, const Json& message, const std::string& session);

// The answer a tool gets when the hub page has no listener.
Json missing_listener_error();

}  // namespace shell
