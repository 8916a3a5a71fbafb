#pragma once
// The local control endpoint for outside tools: a loopback HTTP server whose JSON-RPC messages
// are relayed to the hub page, which decides everything they can do. At start-up it has no
// token, no running endpoint and no pending answers; only the hub page starts it. Where the desktop
// keeps secrets, the token is kept there, so that a tool set up once keeps working across runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/kept_secret.h"
#include "base/owned_threads.h"
#include "base/result.h"
#include "control/relays.h"
#include "control/request.h"
#include "control/token_keeper.h"

namespace shell {
namespace control {
class Endpoint;
}  // namespace control

// How long a relayed message waits for the hub page's reply.
inline constexpr std::chrono::milliseconds kRelayWait = std::chrono::seconds(120);

// One message for the hub page: the relay id, the message as compact JSON text and the session
// id. The page's bridge gets (id, message, {id: session}); a page without the bridge's listener
// reports it as missing through qs_control_reply itself.
struct HubMessage {
  std::uint64_t id = 0;
  std::string message;
  std::string session;
};

// Carries a message into the hub window's page, from any thread. `undeliverable` is called (once,
// on any thread) when there is no hub window or its page cannot take the message.
using HubSender = std::function<void(HubMessage, std::function<void()> undeliverable)>;

using control::RelayDone;

// How many connections the endpoint takes at once, and how many of them may be strangers (callers
// that have not shown the token yet), for a process allowed `descriptor_limit` open descriptors:
// the rest stay for the person's files, the windows, the web processes and the shell's own.
struct ConnectionCaps {
  std::size_t connections = 0;
  std::size_t strangers = 0;
};
ConnectionCaps connection_caps(std::uint64_t descriptor_limit);

class Control {
 public:
  // `kept_token` is where the token is kept between runs, if anywhere. `relay_wait` is the
  // relay's limit; only a test of the relay itself makes it shorter.
  explicit Control(HubSender hub, std::unique_ptr<KeptSecret> kept_token = nullptr,
                   std::chrono::milliseconds relay_wait = kRelayWait);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The status object: {running, url, port, token, kept, ...} while running, else {running:
  // false, ...}. The first start of a run takes the kept token and its port, or makes a token and
  // keeps it; a token that cannot be kept (no credential store, a keyring left locked) lasts for
  // the run, and the status says so (`kept` false, `keptWhy`).
  //
  // The port belongs to the token: assistants set up earlier send the token there. When another
  // user's program holds it (or the kernel cannot say whose it is), they may already have handed
  // it the token: the token is replaced at once, the endpoint moves to a free port and the status
  // carries `moved` {from, by}. When a program of the person's own holds it, the endpoint does
  // not start: the status says `portTaken` {port}, and only `other_port` moves it elsewhere.
  Result<Json> start(bool other_port = false);
  void stop();
  Json status() const;
  // A new token, kept in place of the old one; the old one stops working at once.
  Result<std::string> new_token();
  bool drop_session(const std::string& id);

  // Relays run without holding a thread while the hub page works on them: a relay takes its id
  // first, then hands the message over; `done` hears the outcome.
  std::uint64_t next_relay_id() { return m_relays.next_id(); }
  void relay(std::uint64_t id, const Json& message, const std::string& session, RelayDone done);
  // The caller of relay `id` went away: the relay fails now instead of at its deadline.
  void abandon(std::uint64_t id) { m_relays.abandon(id); }
  // The hub page went away with every message it was given: they all fail now.
  void abandon_all() { m_relays.abandon_all(); }
  // The hub page's reply to relay `id`; nothing when it replied with nothing. Dropped without a
  // word when nobody waits for that id any more.
  void reply(std::uint64_t id, std::optional<Json> answer) { m_relays.reply(id, std::move(answer)); }
  std::size_t relays_in_flight() const { return m_relays.in_flight(); }

  // The first port tried, and how many after it.
  static constexpr std::uint16_t kFirstPort = control::kFirstPort;
  static constexpr int kPorts = control::kPorts;

 private:
  Json status_locked() const;   // under m_endpoint_mutex
  Json stopped_status() const;  // under m_endpoint_mutex

  HubSender m_hub;
  control::RelayTable m_relays;
  // The token: its changes wait for the store, which may ask the person to unlock it; the status
  // answers meanwhile. A start makes its change before it takes m_endpoint_mutex.
  control::TokenKeeper m_tokens;
  mutable std::mutex m_endpoint_mutex;
  std::shared_ptr<control::Endpoint> m_endpoint;
  // The port a program of the person's own holds, when that kept the endpoint from starting.
  std::optional<std::uint16_t> m_port_taken;
  OwnedThreads m_retiring;  // each waits for a stopped server's last requests, then ends it
};

// The answer a tool gets when the hub page has no listener.
Json missing_listener_error();

}  // namespace shell
