#include "control/control.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/text.h"

namespace shell {

using control::HttpRequest;
using control::HttpResponse;
using control::RelayOutcome;

namespace {

// The server's framing is libmicrohttpd's, with one thread per connection (a request's thread
// also waits for the hub's reply). The limits keep that thread count bounded: 1,536 connections
// leave room for a thousand relays in flight plus a margin, and a connection that sends nothing
// for 30 seconds is closed, so half-open connections cannot hold their slots for long. A
// relay's wait is not counted as idle time: the thread is busy in the handler then.
constexpr unsigned kConnectionLimit = 1536;
constexpr unsigned kConnectionTimeoutSeconds = 30;
// Request threads do little more than parse a message of bounded depth.
constexpr size_t kThreadStack = 512 * 1024;

// Each connection needs a descriptor; the usual soft limit of 1,024 would refuse connections
// long before the connection limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kConnectionLimit * 2 + 1024);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

Json status_of(std::uint16_t port, const std::string& token) {
  Json out = Json::object();
  out["running"] = true;
  out["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  out["port"] = port;
  out["token"] = token;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The relay: one slot per message in flight, filled once by the hub's reply or by a failure.

struct Control::Slot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<RelayOutcome> outcome;

  // The filler holds a reference to the slot, so the waiter may wake and leave before the
  // notification without taking the slot with it.
  void fill(RelayOutcome o) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(o);
    }
    filled.notify_all();
  }
};

Json missing_listener_error() { return control::rpc_error(nullptr, -32603, "Orrery's hub is not listening"); }

RelayOutcome Control::relay(const Json& message, const std::string& session) {
  const std::uint64_t id = ++m_next_id;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(m_pending_mutex);
    m_pending[id] = slot;
  }
  // The hub may be gone, or its page unreachable: then the answer is a failure at once.
  m_hub(HubMessage{id, to_json_text(message), session}, [slot] {
    slot->fill(RelayOutcome{RelayOutcome::Kind::Failure, {}});
  });

  RelayOutcome outcome;
  {
    std::unique_lock lock(slot->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::time_point::max() - now > m_relay_wait) {
      slot->filled.wait_until(lock, now + m_relay_wait, [&] { return slot->outcome.has_value(); });
    } else {
      slot->filled.wait(lock, [&] { return slot->outcome.has_value(); });
    }
    if (slot->outcome) outcome = std::move(*slot->outcome);
  }
  std::lock_guard lock(m_pending_mutex);
  m_pending.erase(id);
  return outcome;
}

void Control::reply(std::uint64_t id, std::optional<Json> answer) {
  settle(id, answer ? RelayOutcome{RelayOutcome::Kind::Answer, std::move(*answer)}
                    : RelayOutcome{RelayOutcome::Kind::NoAnswer, {}});
}

void Control::settle(std::uint64_t id, RelayOutcome outcome) {
  std::lock_guard lock(m_pending_mutex);
  auto it = m_pending.find(id);
  if (it == m_pending.end()) return;  // the relay gave up already, or never was
  it->second->fill(std::move(outcome));
  m_pending.erase(it);
}

// ---------------------------------------------------------------------------------------------
// The running endpoint.

class Control::Endpoint {
 public:
  Endpoint(Control& control, std::uint16_t port, std::string token) : state(port, std::move(token)), m_control(control) {}
  ~Endpoint() {
    if (m_daemon) MHD_stop_daemon(m_daemon);
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds 127.0.0.1 at the endpoint's port; false when it is taken.
  bool listen();
  // Stops accepting and frees the port at once; requests under way still finish. Once they
  // have, the server goes with the last reference (see Control::stop).
  void quiesce();
  void wait_idle();

  control::EndpointState state;

 private:
  struct Request {
    HttpRequest http;
    std::optional<HttpResponse> refusal;  // decided by the headers: the body is counted, not kept
    std::size_t dropped = 0;              // body bytes counted so far
    bool started = false;
    bool answered = false;
  };

  static void* on_uri(void* cls, const char* uri, MHD_Connection*);
  static MHD_Result on_access(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                              const char* upload, size_t* upload_size, void** context);
  static void on_completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode);
  static size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }
  static MHD_Result send(MHD_Connection* c, const HttpResponse& response);

  Control& m_control;
  MHD_Daemon* m_daemon = nullptr;
  std::atomic<bool> m_stopped{false};
  std::mutex m_flight_mutex;
  std::condition_variable m_idle;
  std::size_t m_in_flight = 0;
};

bool Control::Endpoint::listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(state.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  m_daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC, state.port(),
      nullptr, nullptr, &on_access, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_THREAD_STACK_SIZE,
      kThreadStack, MHD_OPTION_URI_LOG_CALLBACK, &on_uri, this, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr, MHD_OPTION_END);
  return m_daemon != nullptr;
}

void Control::Endpoint::quiesce() {
  m_stopped = true;
  const MHD_socket listening = MHD_quiesce_daemon(m_daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

void Control::Endpoint::wait_idle() {
  std::unique_lock lock(m_flight_mutex);
  m_idle.wait(lock, [&] { return m_in_flight == 0; });
}

// The raw request target, query included, before the server splits it; each request's record
// starts here.
void* Control::Endpoint::on_uri(void* cls, const char* uri, MHD_Connection*) {
  auto* self = static_cast<Endpoint*>(cls);
  {
    std::lock_guard lock(self->m_flight_mutex);
    ++self->m_in_flight;
  }
  auto* request = new Request;
  request->http.target = uri ? uri : "";
  return request;
}

void Control::Endpoint::on_completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* self = static_cast<Endpoint*>(cls);
  auto* request = static_cast<Request*>(*context);
  if (!request) return;
  delete request;
  *context = nullptr;
  std::lock_guard lock(self->m_flight_mutex);
  if (--self->m_in_flight == 0) self->m_idle.notify_all();
}

MHD_Result Control::Endpoint::send(MHD_Connection* c, const HttpResponse& response) {
  MHD_Response* r = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(response.status), r);
  MHD_destroy_response(r);
  return queued;
}

MHD_Result Control::Endpoint::on_access(void* cls, MHD_Connection* c, const char*, const char* method,
                                        const char*, const char* upload, size_t* upload_size, void** context) {
  auto* self = static_cast<Endpoint*>(cls);
  auto* request = static_cast<Request*>(*context);
  if (!request) return MHD_NO;
  HttpRequest& http = request->http;

  if (!request->started) {
    request->started = true;
    if (self->m_stopped) return MHD_NO;  // a kept-alive connection after the stop
    http.method = method ? method : "";
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* list, MHD_ValueKind, const char* name, const char* value) {
          static_cast<HeaderList*>(list)->emplace_back(name ? name : "", value ? value : "");
          return MHD_YES;
        },
        &http.headers);
    // A body announced as too large is refused before any of it is read.
    std::optional<unsigned long long> announced;
    if (const std::string* length = http.header("Content-Length")) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') announced = n;
    }
    if (announced && *announced > control::kMaxBody) http.too_large = true;
    if (!http.too_large) {
      // A caller without the token, or from the wrong place, gets nothing kept for it: its body
      // is only counted, so that a body too large is still answered as such.
      request->refusal = self->state.refusal_before_body(http);
      if (!request->refusal && announced) http.body.reserve(*announced);
      return MHD_YES;
    }
  } else if (*upload_size != 0) {
    const size_t given = *upload_size;
    *upload_size = 0;
    if (http.too_large) return MHD_YES;  // the rest is read and dropped
    if (request->refusal) {
      request->dropped += given;
      http.too_large = request->dropped > control::kMaxBody;
      return MHD_YES;
    }
    // At most one byte past the limit is kept: enough to know that the body was too large.
    const size_t room = control::kMaxBody + 1 - http.body.size();
    http.body.append(upload, std::min(room, given));
    if (http.body.size() > control::kMaxBody) {
      // The server takes no answer while a body is still arriving (only before its first byte
      // or after its last), so a body of unannounced length is answered once it ends.
      http.too_large = true;
      std::string().swap(http.body);
    }
    return MHD_YES;
  }
  if (request->answered) return MHD_YES;
  request->answered = true;

  if (request->refusal && !http.too_large) return send(c, *request->refusal);
  const HttpResponse response = self->state.handle(
      http, [self](const Json& message, const std::string& session) { return self->m_control.relay(message, session); });
  return send(c, response);
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(HubSender hub, std::chrono::milliseconds relay_wait) : m_hub(std::move(hub)), m_relay_wait(relay_wait) {}

Control::~Control() {
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard lock(m_endpoint_mutex);
    endpoint = std::move(m_endpoint);
  }
  if (!endpoint) return;
  // Only a test ends a Control: its requests may still wait for the relay, which ends with it.
  endpoint->quiesce();
  {
    std::lock_guard lock(m_pending_mutex);
    for (auto& [_, slot] : m_pending) slot->fill(RelayOutcome{});
  }
  endpoint->wait_idle();
}

Result<Json> Control::start() {
  std::lock_guard lock(m_endpoint_mutex);
  if (m_endpoint) return status_of(m_endpoint->state.port(), m_endpoint->state.token());
  raise_descriptor_limit();
  std::shared_ptr<Endpoint> endpoint;
  for (int i = 0; i < kPorts && !endpoint; ++i) {
    auto candidate = std::make_shared<Endpoint>(*this, static_cast<std::uint16_t>(kFirstPort + i), std::string());
    if (candidate->listen()) endpoint = std::move(candidate);
  }
  if (!endpoint) return fail("no free port near 47615");
  std::string token;
  {
    // Made only once a port is bound, and kept across stops.
    std::lock_guard token_lock(m_token_mutex);
    if (!m_token) {
      auto made = control::make_token();
      if (!made) {
        endpoint->quiesce();
        return std::move(made).take_error();
      }
      m_token = std::move(*made);
    }
    token = *m_token;
  }
  endpoint->state.replace_token(token);
  m_endpoint = std::move(endpoint);
  return status_of(m_endpoint->state.port(), token);
}

void Control::stop() {
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard lock(m_endpoint_mutex);
    endpoint = std::move(m_endpoint);
    m_endpoint.reset();
  }
  if (!endpoint) return;
  endpoint->quiesce();
  endpoint->state.clear_sessions();
  // Requests under way finish on their own threads, their relays included; the server goes
  // once they have, away from the caller's thread.
  std::thread([endpoint = std::move(endpoint)]() mutable {
    endpoint->wait_idle();
    endpoint.reset();
  }).detach();
}

Json Control::status() const {
  std::lock_guard lock(m_endpoint_mutex);
  if (!m_endpoint) {
    Json out = Json::object();
    out["running"] = false;
    return out;
  }
  return status_of(m_endpoint->state.port(), m_endpoint->state.token());
}

Result<std::string> Control::new_token() {
  auto made = control::make_token();
  if (!made) return made;
  {
    std::lock_guard lock(m_token_mutex);
    m_token = *made;
  }
  std::lock_guard lock(m_endpoint_mutex);
  if (m_endpoint) m_endpoint->state.replace_token(*made);
  return made;
}

bool Control::drop_session(const std::string& id) {
  std::lock_guard lock(m_endpoint_mutex);
  return m_endpoint && m_endpoint->state.drop_session(id);
}

}  // namespace shell
