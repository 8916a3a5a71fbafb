#include "control/control.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>

#include "base/fd.h"
#include "base/library.h"
#include "base/text.h"
#include "control/peer.h"

namespace shell {

using control::HttpRequest;
using control::HttpResponse;
using control::RelayJob;
using control::RelayOutcome;

namespace {

using namespace std::chrono_literals;

// The server runs on a few threads that each multiplex many connections (libmicrohttpd's epoll
// mode); a request waiting for the hub's reply is suspended and holds no thread. So the threads
// stay few whatever the callers do, and the limits below bound descriptors and memory:
// - every connection: at most 4,096 at once (fewer when the process may open fewer descriptors,
//   see connection_caps), closed after 30 seconds without a byte;
// - a connection that has not yet shown the token (a stranger, as far as the endpoint knows) is
//   closed 10 seconds after it was accepted, whatever it trickles, and when half the connections
//   are strangers the oldest goes to make room. A tool sends its headers at once, so it shows its
//   token within milliseconds and is never a stranger for long.
constexpr unsigned kServerThreads = 2;
constexpr std::size_t kMaxConnections = 4096;
constexpr unsigned kConnectionTimeoutSeconds = 30;
constexpr std::chrono::milliseconds kStrangerDeadline = 10s;

ConnectionCaps current_caps() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_caps(1024);
  return connection_caps(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur);
}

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

// libmicrohttpd, loaded when the hub first starts the endpoint (base/library.h): a run that never
// starts it never loads the server, nor the TLS libraries it brings.
struct Mhd {
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&MHD_quiesce_daemon) quiesce_daemon = nullptr;
  decltype(&MHD_get_connection_values) get_connection_values = nullptr;
  decltype(&MHD_get_connection_info) get_connection_info = nullptr;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
  decltype(&MHD_suspend_connection) suspend_connection = nullptr;
  decltype(&MHD_resume_connection) resume_connection = nullptr;
};

const Result<Mhd>& load_mhd() {
  static const Result<Mhd> loaded = []() -> Result<Mhd> {
    constexpr const char* kLibrary = "libmicrohttpd.so.12";
    Mhd mhd;
    std::string error;
    const bool bound =
        bind_function(mhd.start_daemon, kLibrary, "MHD_start_daemon", error) &&
        bind_function(mhd.stop_daemon, kLibrary, "MHD_stop_daemon", error) &&
        bind_function(mhd.quiesce_daemon, kLibrary, "MHD_quiesce_daemon", error) &&
        bind_function(mhd.get_connection_values, kLibrary, "MHD_get_connection_values", error) &&
        bind_function(mhd.get_connection_info, kLibrary, "MHD_get_connection_info", error) &&
        bind_function(mhd.create_response_from_buffer, kLibrary, "MHD_create_response_from_buffer", error) &&
        bind_function(mhd.add_response_header, kLibrary, "MHD_add_response_header", error) &&
        bind_function(mhd.queue_response, kLibrary, "MHD_queue_response", error) &&
        bind_function(mhd.destroy_response, kLibrary, "MHD_destroy_response", error) &&
        bind_function(mhd.suspend_connection, kLibrary, "MHD_suspend_connection", error) &&
        bind_function(mhd.resume_connection, kLibrary, "MHD_resume_connection", error);
    if (!bound) return fail(error);
    return mhd;
  }();
  return loaded;
}
// Only once load_mhd() succeeded: every endpoint is made after it did.
const Mhd& mhd() { return *load_mhd(); }

}  // namespace

ConnectionCaps connection_caps(std::uint64_t descriptor_limit) {
  // A quarter of the descriptors, and at least 256, stay for everything else: the person's files
  // and the calls that carry bytes, the windows and their web processes, the libraries' own.
  const std::uint64_t reserved = std::max<std::uint64_t>(256, descriptor_limit / 4);
  const std::uint64_t room = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
  ConnectionCaps caps;
  caps.connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, kMaxConnections));
  caps.strangers = caps.connections / 2;
  return caps;
}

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
// The relay: one pending entry per message in flight, settled once by the hub's reply, by its
// deadline, or by its caller going away.

Json missing_listener_error() { return control::rpc_error(nullptr, control::rpc_code::kInternalError, "Orrery's hub is not listening"); }

void Control::relay(std::uint64_t id, const Json& message, const std::string& session, RelayDone done) {
  {
    std::lock_guard lock(m_pending_mutex);
    Pending pending{std::move(done), std::nullopt};
    // A limit too large to add to the clock means no limit.
    const auto now = Clock::now();
    if (Clock::time_point::max() - now > m_relay_wait) {
      pending.deadline = now + m_relay_wait;
      m_deadlines.emplace(*pending.deadline, id);
      if (!m_deadline_thread.joinable()) m_deadline_thread = std::thread([this] { expire_relays(); });
      m_deadline_changed.notify_one();
    }
    m_pending.emplace(id, std::move(pending));
  }
  // The hub may be gone, or its page unreachable: then the answer is a failure at once.
  m_hub(HubMessage{id, to_json_text(message), session}, [this, id] { settle(id, RelayOutcome{}); });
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

void Control::abandon(std::uint64_t id) { settle(id, RelayOutcome{}); }

void Control::abandon_all() {
  std::map<std::uint64_t, Pending> pending;
  {
    std::lock_guard lock(m_pending_mutex);
    pending.swap(m_pending);
    m_deadlines.clear();
  }
  for (auto& [_, p] : pending) p.done(RelayOutcome{});
}

void Control::reply(std::uint64_t id, std::optional<Json> answer) {
  settle(id, answer ? RelayOutcome{RelayOutcome::Kind::Answer, std::move(*answer)}
                    : RelayOutcome{RelayOutcome::Kind::NoAnswer, {}});
}

std::size_t Control::relays_in_flight() const {
  std::lock_guard lock(m_pending_mutex);
  return m_pending.size();
}

void Control::settle(std::uint64_t id, RelayOutcome outcome) {
  RelayDone done;
  {
    std::lock_guard lock(m_pending_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return;  // settled already, or never was
    done = std::move(it->second.done);
    if (it->second.deadline) m_deadlines.erase({*it->second.deadline, id});
    m_pending.erase(it);
  }
  done(std::move(outcome));
}

void Control::expire_relays() {
  std::unique_lock lock(m_pending_mutex);
  while (!m_ending) {
    if (m_deadlines.empty()) {
      m_deadline_changed.wait(lock);
      continue;
    }
    const auto [when, id] = *m_deadlines.begin();
    if (Clock::now() < when) {
      m_deadline_changed.wait_until(lock, when);
      continue;
    }
    m_deadlines.erase(m_deadlines.begin());
    auto it = m_pending.find(id);
    RelayDone done = std::move(it->second.done);
    m_pending.erase(it);
    lock.unlock();
    done(RelayOutcome{});
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// The running endpoint.

class Control::Endpoint {
 public:
  Endpoint(Control& control, std::uint16_t port, std::string token, ConnectionCaps caps)
      : state(port, std::move(token)), m_control(control), m_caps(caps) {}
  ~Endpoint();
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
  // One per connection, from its accept to its close.
  struct Peer {
    int fd = -1;
    Clock::time_point accepted;
    bool stranger = true;  // has not shown the token yet; then it is in m_strangers
    std::list<Peer*>::iterator in_strangers;
  };

  struct Request {
    HttpRequest http;
    std::optional<HttpResponse> refusal;  // decided by the headers: the body is counted, not kept
    std::size_t dropped = 0;              // body bytes counted so far
    bool started = false;
    bool answered = false;
    // While the hub works on the message the connection is suspended; the outcome arrives on
    // another thread before the connection is resumed.
    std::optional<RelayJob> job;
    std::optional<RelayOutcome> outcome;
  };

  static MHD_Result on_accept(void* cls, const sockaddr* address, socklen_t length);
  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code);
  static void* on_uri(void* cls, const char* uri, MHD_Connection*);
  static MHD_Result on_access(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                              const char* upload, size_t* upload_size, void** context);
  static void on_completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode);
  static size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }
  static MHD_Result send(MHD_Connection* c, const HttpResponse& response);

  MHD_Result start_relay(MHD_Connection* c, Request& request);
  void trust(MHD_Connection* c);
  void cut(Peer& peer);  // under m_peers_mutex
  void watch();          // the watch thread
  void watch_relay(std::uint64_t id, int fd);
  void unwatch_relay(std::uint64_t id);
  bool caller_still_listens(std::uint64_t id, std::uint32_t events);

  Control& m_control;
  const ConnectionCaps m_caps;
  MHD_Daemon* m_daemon = nullptr;
  std::atomic<bool> m_stopped{false};
  std::mutex m_flight_mutex;
  std::condition_variable m_idle;
  std::size_t m_in_flight = 0;
  std::size_t m_resuming = 0;  // resumes still inside the server's call, which needs the server

  // Strangers, oldest first, for their deadline and the limit on their number.
  std::mutex m_peers_mutex;
  std::list<Peer*> m_strangers;

  // The watch thread waits on one set for two things: a suspended request's caller hanging up,
  // and the wake-up that a new stranger's deadline or the end of the endpoint needs.
  UniqueFd m_watch_set;
  UniqueFd m_wake;
  std::atomic<bool> m_ending{false};
  std::mutex m_watch_mutex;
  std::map<std::uint64_t, int> m_watched;  // relay id, the caller's descriptor
  std::thread m_watch_thread;
};

namespace {
// The watch set's tag for the wake-up; relay ids start at 1.
constexpr std::uint64_t kWakeTag = 0;
}  // namespace

Control::Endpoint::~Endpoint() {
  if (m_watch_thread.joinable()) {
    m_ending = true;
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_watch_thread.join();
  }
  if (m_daemon) mhd().stop_daemon(m_daemon);
}

bool Control::Endpoint::listen() {
  m_watch_set = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  m_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_watch_set || !m_wake) return false;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  if (::epoll_ctl(m_watch_set.get(), EPOLL_CTL_ADD, m_wake.get(), &wake) != 0) return false;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(state.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  m_daemon = mhd().start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, state.port(), &on_accept, this,
      &on_access, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, kServerThreads,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(m_caps.connections), MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this, MHD_OPTION_URI_LOG_CALLBACK, &on_uri, this,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr,
      MHD_OPTION_END);
  if (!m_daemon) return false;
  m_watch_thread = std::thread([this] { watch(); });
  return true;
}

void Control::Endpoint::quiesce() {
  m_stopped = true;
  const MHD_socket listening = mhd().quiesce_daemon(m_daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

void Control::Endpoint::wait_idle() {
  std::unique_lock lock(m_flight_mutex);
  m_idle.wait(lock, [&] { return m_in_flight == 0 && m_resuming == 0; });
}

// Only the person's own programs may connect: another user's process could not show the token
// anyway, and refused here it holds no connection at all. When the kernel cannot say who is
// calling, the limits on strangers still hold.
MHD_Result Control::Endpoint::on_accept(void* cls, const sockaddr* address, socklen_t length) {
  auto* self = static_cast<Endpoint*>(cls);
  if (!address || address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
  const auto uid = control::loopback_peer_uid(*reinterpret_cast<const sockaddr_in*>(address), self->state.port());
  return uid && *uid != ::geteuid() ? MHD_NO : MHD_YES;
}

void Control::Endpoint::on_connection(void* cls, MHD_Connection* c, void** socket_context,
                                      MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Endpoint*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* peer = new Peer{info ? info->connect_fd : -1, Clock::now()};
    *socket_context = peer;
    std::lock_guard lock(self->m_peers_mutex);
    const bool first = self->m_strangers.empty();
    peer->in_strangers = self->m_strangers.insert(self->m_strangers.end(), peer);
    if (self->m_strangers.size() > self->m_caps.strangers) self->cut(*self->m_strangers.front());
    if (first) {
      const std::uint64_t one = 1;
      (void)!::write(self->m_wake.get(), &one, sizeof one);  // a deadline to keep
    }
    return;
  }
  auto* peer = static_cast<Peer*>(*socket_context);
  if (!peer) return;
  {
    // The server closes the descriptor only after this: while a peer is listed, its descriptor
    // is its connection's.
    std::lock_guard lock(self->m_peers_mutex);
    if (peer->stranger) self->m_strangers.erase(peer->in_strangers);
  }
  delete peer;
  *socket_context = nullptr;
}

void Control::Endpoint::trust(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (!peer) return;
  std::lock_guard lock(m_peers_mutex);
  if (!peer->stranger) return;
  m_strangers.erase(peer->in_strangers);
  peer->stranger = false;
}

// Ends a stranger's connection: the server sees it end and closes it as if the caller had.
void Control::Endpoint::cut(Peer& peer) {
  if (peer.fd >= 0) ::shutdown(peer.fd, SHUT_RDWR);
  m_strangers.erase(peer.in_strangers);
  peer.stranger = false;
}

void Control::Endpoint::watch() {
  epoll_event events[64];
  while (!m_ending) {
    int timeout = -1;
    {
      std::lock_guard lock(m_peers_mutex);
      if (!m_strangers.empty()) {
        const auto left = m_strangers.front()->accepted + kStrangerDeadline - Clock::now();
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      }
    }
    const int n = ::epoll_wait(m_watch_set.get(), events, 64, timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        std::uint64_t count;
        (void)!::read(m_wake.get(), &count, sizeof count);
      } else if (!caller_still_listens(tag, events[i].events)) {
        m_control.abandon(tag);  // the caller hung up: its relay ends now
      }
    }
    std::lock_guard lock(m_peers_mutex);
    const auto now = Clock::now();
    while (!m_strangers.empty() && m_strangers.front()->accepted + kStrangerDeadline <= now) {
      cut(*m_strangers.front());
    }
  }
}

// A caller whose connection ended towards us can still be listening: HTTP/1.1 lets it shut down
// only its sending side once the request is out. Its relay goes on; only a caller that can no
// longer receive (closed, reset) loses it. Hearing of such a caller's end later takes a reset or
// the failed write of the answer.
bool Control::Endpoint::caller_still_listens(std::uint64_t id, std::uint32_t events) {
  if (events & (EPOLLHUP | EPOLLERR)) return false;
  std::lock_guard lock(m_watch_mutex);
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return true;  // settled meanwhile
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(it->second, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return false;
  }
  const auto socket = control::loopback_peer(peer, state.port());
  if (!socket || !socket->open) return false;
  // Half-closed: from now on only a reset or an error is news.
  epoll_event errors_only{};
  errors_only.data.u64 = id;
  (void)::epoll_ctl(m_watch_set.get(), EPOLL_CTL_MOD, it->second, &errors_only);
  return true;
}

void Control::Endpoint::watch_relay(std::uint64_t id, int fd) {
  std::lock_guard lock(m_watch_mutex);
  epoll_event hang_up{};
  hang_up.events = EPOLLRDHUP;  // hang-ups and errors are always reported
  hang_up.data.u64 = id;
  if (fd >= 0 && ::epoll_ctl(m_watch_set.get(), EPOLL_CTL_ADD, fd, &hang_up) == 0) m_watched.emplace(id, fd);
}

// Before the connection is resumed: from then on the server may close its descriptor.
void Control::Endpoint::unwatch_relay(std::uint64_t id) {
  std::lock_guard lock(m_watch_mutex);
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  (void)::epoll_ctl(m_watch_set.get(), EPOLL_CTL_DEL, it->second, nullptr);
  m_watched.erase(it);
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
  if (--self->m_in_flight == 0 && self->m_resuming == 0) self->m_idle.notify_all();
}

MHD_Result Control::Endpoint::send(MHD_Connection* c, const HttpResponse& response) {
  MHD_Response* r = mhd().create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  for (const auto& [name, value] : response.headers) mhd().add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = mhd().queue_response(c, static_cast<unsigned>(response.status), r);
  mhd().destroy_response(r);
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
    mhd().get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* list, MHD_ValueKind, const char* name, const char* value) {
          static_cast<HeaderList*>(list)->emplace_back(name ? name : "", value ? value : "");
          return MHD_YES;
        },
        &http.headers);
    if (auto refused = control::framing_refusal(http)) {
      request->answered = true;
      return send(c, *refused);
    }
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
      if (!request->refusal) {
        self->trust(c);
        if (announced) http.body.reserve(*announced);
      }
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
  if (request->job) {
    // Resumed: the relay's outcome is in.
    if (!request->outcome) return MHD_YES;
    return send(c, self->state.finish(*request->job, *request->outcome));
  }
  if (request->answered) return MHD_YES;
  request->answered = true;

  if (request->refusal && !http.too_large) return send(c, *request->refusal);
  auto prepared = self->state.prepare(http);
  if (auto* answer = std::get_if<HttpResponse>(&prepared)) return send(c, *answer);
  request->job = std::move(std::get<RelayJob>(prepared));
  std::string().swap(http.body);
  return self->start_relay(c, *request);
}

// Suspends the connection until the hub page has answered; the watch thread ends the relay
// early if the caller hangs up meanwhile.
MHD_Result Control::Endpoint::start_relay(MHD_Connection* c, Request& request) {
  const std::uint64_t id = m_control.next_relay_id();
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  watch_relay(id, info ? info->connect_fd : -1);
  mhd().suspend_connection(c);
  m_control.relay(id, request.job->message, request.job->session, [this, c, &request, id](RelayOutcome outcome) {
    request.outcome = std::move(outcome);
    unwatch_relay(id);
    {
      std::lock_guard lock(m_flight_mutex);
      ++m_resuming;
    }
    // The request may be finished and the endpoint idle before this call returns.
    mhd().resume_connection(c);
    std::lock_guard lock(m_flight_mutex);
    if (--m_resuming == 0 && m_in_flight == 0) m_idle.notify_all();
  });
  // The message went to the hub as text; the answer needs only the job's other parts. The
  // connection is suspended, so nothing else touches the request until it is resumed here.
  request.job->message = nullptr;
  return MHD_YES;
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(HubSender hub, std::unique_ptr<KeptSecret> kept_token, std::chrono::milliseconds relay_wait)
    : m_hub(std::move(hub)), m_relay_wait(relay_wait), m_kept_token(std::move(kept_token)) {}

Control::~Control() {
  std::shared_ptr<Endpoint> endpoint;
  {
    std::lock_guard lock(m_endpoint_mutex);
    endpoint = std::move(m_endpoint);
  }
  // Only a test ends a Control: its relays fail at once, which lets their requests finish.
  if (endpoint) endpoint->quiesce();
  abandon_all();
  if (endpoint) endpoint->wait_idle();
  // Stopped servers go once their last requests, whose relays failed just now, have finished.
  m_retiring.join();
  {
    std::lock_guard lock(m_pending_mutex);
    m_ending = true;
  }
  m_deadline_changed.notify_all();
  if (m_deadline_thread.joinable()) m_deadline_thread.join();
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
  if (const auto& loaded = load_mhd(); !loaded) return fail("the endpoint could not be started: " + loaded.error());
  const ConnectionCaps caps = current_caps();
  auto bind_port = [&](std::uint16_t port) -> std::shared_ptr<Endpoint> {
    auto candidate = std::make_shared<Endpoint>(*this, port, std::string(), caps);
    return candidate->listen() ? candidate : nullptr;
  };

  std::shared_ptr<Endpoint> endpoint;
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
        std::fprintf(stderr,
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
  std::shared_ptr<Endpoint> endpoint;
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
