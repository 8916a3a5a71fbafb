#include "control/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "control/endpoint.h"
#include "control/peer.h"
#include "control/token.h"

namespace shell {

namespace {

// Whether a program listens on 127.0.0.1:`port` (or on every address) already.
bool port_in_use(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The relay: the table keeps what is in flight; the hub sender carries the message.

Json missing_listener_error() {
  return control::rpc_error(nullptr, control::rpc_code::kInternalError, "Orrery's hub is not listening");
}

void Control::relay(std::uint64_t id, const Json& message, const std::string& session, RelayDone done) {
  m_relays.add(id, std::move(done));
  // The hub may be gone, or its page unreachable: then the answer is a failure at once.
  m_hub(HubMessage{id, to_json_text(message), session}, [this, id] { m_relays.abandon(id); });
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(HubSender hub, std::unique_ptr<KeptSecret> kept_token, std::chrono::milliseconds relay_wait)
    : m_hub(std::move(hub)), m_relays(relay_wait), m_tokens(std::move(kept_token)) {}

Control::~Control() {
  std::shared_ptr<control::Endpoint> endpoint;
  {
    std::lock_guard lock(m_endpoint_mutex);
    endpoint = std::move(m_endpoint);
  }
  // Only a test ends a Control: its relays fail at once, which lets their requests finish.
  if (endpoint) endpoint->quiesce();
  m_relays.abandon_all();
  if (endpoint) endpoint->wait_idle();
  // Stopped servers go once their last requests, whose relays failed just now, have finished.
  m_retiring.join();
}

Result<Json> Control::start(bool other_port) {
  // The token first, before the endpoint's lock is taken: the credential store may ask the
  // person to unlock it, and the status must answer meanwhile. The change lasts throughout, so
  // that a new token cannot slip in between.
  control::TokenKeeper::Change change(m_tokens);
  std::string token = SHELL_TRY(change.token());
  std::lock_guard lock(m_endpoint_mutex);
  if (m_endpoint) return status_locked();
  if (auto loaded = control::load_server_library(); !loaded) {
    return fail("the endpoint could not be started: " + loaded.error());
  }
  const ConnectionCaps caps = control::current_caps();
  auto bind_port = [&](std::uint16_t port) -> std::shared_ptr<control::Endpoint> {
    auto candidate = std::make_shared<control::Endpoint>(*this, port, std::string(), caps);
    return candidate->listen() ? candidate : nullptr;
  };

  std::shared_ptr<control::Endpoint> endpoint;
  std::optional<std::uint16_t> avoid;
  if (const std::optional<std::uint16_t> given = m_tokens.state().port) {
    // Assistants set up earlier send the token to this port, whoever holds it now.
    endpoint = bind_port(*given);
    if (!endpoint && port_in_use(*given)) {
      const control::PortHolder holder = control::port_holder(*given);
      const bool found = holder.kind == control::PortHolder::Kind::Found;
      if (found && holder.uid == ::geteuid()) {
        if (!other_port) {
          m_port_taken = *given;
          return stopped_status();
        }
      } else {
        // Another user's program, or one the kernel would not name: assume every assistant set
        // up earlier has handed it the token already. That token is done with.
        token = SHELL_TRY(change.replace_held(found ? "another user" : "unknown"));
        std::fprintf(stderr,
                     "Tessarin desktop shell: port %u is held by %s; the assistants' token was replaced and the "
                     "endpoint moved\n",
                     static_cast<unsigned>(*given), found ? "another user's program" : "a program of unknown owner");
      }
      avoid = *given;
    }
  }
  // A token not yet given out with a port (or moving on) takes the first free one; the port it
  // leaves is tried last, so that it is not taken back while another program holds it.
  for (int i = 0; i < kPorts && !endpoint; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + i);
    if (port != avoid) endpoint = bind_port(port);
  }
  if (!endpoint) return fail("no free port near 47615");
  m_port_taken.reset();
  for (const std::string& old : m_tokens.state().old_tokens) endpoint->state.remember_old_token(old);
  endpoint->state.replace_token(token);
  change.give_out_at(endpoint->state.port());
  m_endpoint = std::move(endpoint);
  return status_locked();
}

void Control::stop() {
  std::shared_ptr<control::Endpoint> endpoint;
  {
    std::lock_guard lock(m_endpoint_mutex);
    endpoint = std::move(m_endpoint);
    m_endpoint.reset();
  }
  if (!endpoint) return;
  endpoint->quiesce();
  endpoint->state.clear_sessions();
  // Requests under way finish, their relays included; the server goes once they have, away
  // from the caller's thread.
  m_retiring.start([endpoint = std::move(endpoint)]() mutable {
    endpoint->wait_idle();
    endpoint.reset();
  });
}

Json Control::status() const {
  std::lock_guard lock(m_endpoint_mutex);
  return status_locked();
}

Json Control::stopped_status() const {
  Json out = Json::object();
  out["running"] = false;
  if (m_port_taken) {
    Json taken = Json::object();
    taken["port"] = *m_port_taken;
    taken["by"] = "you";
    out["portTaken"] = std::move(taken);
  }
  return out;
}

Json Control::status_locked() const {
  if (!m_endpoint) return stopped_status();
  const control::EndpointState& state = m_endpoint->state;
  Json out = Json::object();
  out["running"] = true;
  out["url"] = "http://127.0.0.1:" + std::to_string(state.port()) + "/mcp";
  out["port"] = state.port();
  out["token"] = state.token();
  const control::TokenState token = m_tokens.state();
  const bool kept = token.keeping == control::Keeping::Kept;
  out["kept"] = kept;
  if (!kept) out["keptWhy"] = token.why;
  if (token.moved) out["moved"] = *token.moved;
  Json refused = Json::object();
  refused["count"] = state.refusal_count();
  Json recent = Json::array();
  for (const control::Refusal& r : state.recent_refusals()) {
    Json one = Json::object();
    one["seq"] = r.seq;
    one["at"] = r.at_ms;
    one["status"] = r.status;
    one["reason"] = r.reason;
    recent.push_back(std::move(one));
  }
  refused["recent"] = std::move(recent);
  out["refused"] = std::move(refused);
  return out;
}

Result<std::string> Control::new_token() {
  control::TokenKeeper::Change change(m_tokens);
  Result<std::string> renewed = change.renew();
  // The old token stops working now whatever happens next; a store that cannot take the new
  // one is reported, since the old one would come back with the next run.
  std::lock_guard lock(m_endpoint_mutex);
  if (const std::string token = m_tokens.state().token; m_endpoint && m_endpoint->state.token() != token) {
    m_endpoint->state.replace_token(token);
  }
  return renewed;
}

bool Control::drop_session(const std::string& id) {
  std::lock_guard lock(m_endpoint_mutex);
  return m_endpoint && m_endpoint->state.drop_session(id);
}

}  // namespace shell
