#include "control/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "control/endpoint.h"
#include "control/peer.h"
#include "control/token.h"

namespace shell {

using control::RelayOutcome;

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

std::optional<KeptEndpoint> parse_kept_endpoint(std::string_view text) {
  const size_t space = text.find(' ');
  KeptEndpoint kept{std::string(text.substr(0, space)), std::nullopt};
  if (!control::is_token(kept.token)) return std::nullopt;
  if (space == std::string_view::npos) {
    kept.port = Control::kFirstPort;
    return kept;
  }
  const std::string_view digits = text.substr(space + 1);
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || port > 65535) return kept;  // the token stands; the port is chosen again
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits.empty() && port >= Control::kFirstPort && port < Control::kFirstPort + Control::kPorts) {
    kept.port = static_cast<std::uint16_t>(port);
  }
  return kept;
}

std::string kept_endpoint_text(const std::string& token, std::uint16_t port) {
  return token + " " + std::to_string(port);
}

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

RelayOutcome Control::relay(const Json& message, const std::string& session) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<RelayOutcome> outcome;
  };
  auto wait = std::make_shared<Wait>();
  relay(next_relay_id(), message, session, [wait](RelayOutcome outcome) {
    {
      std::lock_guard lock(wait->mutex);
      wait->outcome = std::move(outcome);
    }
    wait->settled.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->settled.wait(lock, [&] { return wait->outcome.has_value(); });
  return std::move(*wait->outcome);
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(HubSender hub, std::unique_ptr<KeptSecret> kept_token, std::chrono::milliseconds relay_wait)
    : m_hub(std::move(hub)), m_relays(relay_wait), m_kept_token(std::move(kept_token)) {}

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
  // person to unlock it, and the status must answer meanwhile. The token's lock is held
  // throughout, so that a new token cannot slip in between.
  std::lock_guard token_lock(m_token_mutex);
  std::string token = SHELL_TRY(session_token());
  std::lock_guard lock(m_endpoint_mutex);
  m_kept = m_token_kept;
  m_kept_why = m_token_kept_why;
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
  if (m_port) {
    // Assistants set up earlier send the token to this port, whoever holds it now.
    endpoint = bind_port(*m_port);
    if (!endpoint && port_in_use(*m_port)) {
      const control::PortHolder holder = control::port_holder(*m_port);
      if (holder.kind == control::PortHolder::Kind::Found && holder.uid == ::geteuid()) {
        if (!other_port) {
          m_port_taken = *m_port;
          return stopped_status();
        }
      } else {
        // Another user's program, or one the kernel would not name: assume every assistant set
        // up earlier has handed it the token already. That token is done with.
        token = SHELL_TRY(control::make_token());
        m_old_tokens.push_back(*m_token);
        m_token = token;
        m_token_kept = false;  // kept below, with its new port
        Json moved = Json::object();
        moved["from"] = *m_port;
        moved["by"] = holder.kind == control::PortHolder::Kind::Found ? "another user" : "unknown";
        m_moved = std::move(moved);
        std::fprintf(
            stderr,
            "Tessarin desktop shell: port %u is held by %s; the assistants' token was replaced and the "
            "endpoint moved\n",
            static_cast<unsigned>(*m_port),
            holder.kind == control::PortHolder::Kind::Found ? "another user's program" : "a program of unknown owner");
      }
      avoid = *m_port;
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
  for (const std::string& old : m_old_tokens) endpoint->state.remember_old_token(old);
  endpoint->state.replace_token(token);
  if (m_port != endpoint->state.port() || !m_token_kept) {
    m_port = endpoint->state.port();
    keep(token);
    m_kept = m_token_kept;
    m_kept_why = m_token_kept_why;
  }
  m_endpoint = std::move(endpoint);
  return status_locked();
}

// Under m_token_mutex: keeps the token with its port, where the desktop keeps secrets.
void Control::keep(const std::string& token) {
  if (!m_kept_token) {
    m_token_kept = false;
    m_token_kept_why = "no credential store";
    return;
  }
  if (!m_token_kept && !m_token_kept_why.empty()) return;  // the store could not be read: leave it alone
  if (auto kept = m_kept_token->save(m_port ? kept_endpoint_text(token, *m_port) : token); !kept) {
    std::fprintf(stderr, "Tessarin desktop shell: the control token is for this run only: %s\n", kept.error().c_str());
    m_token_kept = false;
    m_token_kept_why = kept.error();
    return;
  }
  m_token_kept = true;
  m_token_kept_why.clear();
}

Result<std::string> Control::session_token() {
  if (m_token) return *m_token;
  if (m_kept_token) {
    auto kept = m_kept_token->load();
    if (!kept) {
      // A store that is there but cannot be read now (left locked) may hold the token a tool
      // was set up with: it is not replaced behind the person's back.
      std::fprintf(stderr, "Tessarin desktop shell: the control token is for this run only: %s\n",
                   kept.error().c_str());
      m_token_kept = false;
      m_token_kept_why = kept.error();
    } else if (*kept) {
      if (auto parsed = parse_kept_endpoint(**kept)) {
        m_token = parsed->token;
        m_port = parsed->port;
        m_token_kept = true;
        return *m_token;
      }
    }
  } else {
    m_token_kept_why = "no credential store";
  }
  auto made = control::make_token();
  if (!made) return made;
  m_token = *made;
  return made;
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
  out["kept"] = m_kept;
  if (!m_kept) out["keptWhy"] = m_kept_why;
  if (m_moved) out["moved"] = *m_moved;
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
  auto made = control::make_token();
  if (!made) return made;
  {
    std::lock_guard lock(m_token_mutex);
    (void)session_token();  // the port kept with the token, which the new one keeps
    if (m_token) m_old_tokens.push_back(*m_token);
    if (m_old_tokens.size() > 4) m_old_tokens.erase(m_old_tokens.begin());
    m_token = *made;
    // The old token stops working now whatever happens next; a store that cannot take the new
    // one is reported, since the old one would come back with the next run.
    if (m_kept_token) {
      m_token_kept = false;
      m_token_kept_why.clear();  // the person asked for a new token: the store takes it if it can
      keep(*made);
    }
    std::lock_guard endpoint_lock(m_endpoint_mutex);
    if (m_endpoint) m_endpoint->state.replace_token(*made);
    m_kept = m_token_kept;
    m_kept_why = m_token_kept_why;
    m_moved.reset();
    if (m_kept_token && !m_token_kept) {
      return fail("the new token works until the program ends, but it could not be kept: " + m_token_kept_why);
    }
  }
  return made;
}

bool Control::drop_session(const std::string& id) {
  std::lock_guard lock(m_endpoint_mutex);
  return m_endpoint && m_endpoint->state.drop_session(id);
}

}  // namespace shell
