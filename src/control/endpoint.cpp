#include "control/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/library.h"
#include "base/text.h"
#include "control/peer.h"

namespace shell {
namespace control {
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
//   token within milliseconds and is never a stranger for long. (The server's own timeout counts
//   only idleness, which a caller that trickles a byte at a time never shows.)
constexpr unsigned kServerThreads = 2;
constexpr std::size_t kMaxConnections = 4096;
constexpr unsigned kConnectionTimeoutSeconds = 30;
constexpr std::chrono::milliseconds kStrangerDeadline = 10s;

// The watch set's tag for the wake-up; relay ids start at 1.
constexpr std::uint64_t kWakeTag = 0;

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

Result<> load_server_library() {
  if (const auto& loaded = load_mhd(); !loaded) return fail(loaded.error());
  return {};
}

ConnectionCaps current_caps() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_caps(1024);
  return connection_caps(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur);
}

// The server decodes escapes in the path before the access handler sees it; the checks compare
// targets as they came, so this decoder leaves them as they are.
size_t Endpoint::keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

Endpoint::~Endpoint() {
  if (m_watch_thread.joinable()) {
    m_ending = true;
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_watch_thread.join();
  }
  if (m_daemon) mhd().stop_daemon(m_daemon);
}

bool Endpoint::listen() {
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
  m_daemon = mhd().start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME,
                                state.port(), &on_accept, this, &on_access, this, MHD_OPTION_SOCK_ADDR, &address,
                                MHD_OPTION_THREAD_POOL_SIZE, kServerThreads, MHD_OPTION_CONNECTION_LIMIT,
                                static_cast<unsigned>(m_caps.connections), MHD_OPTION_CONNECTION_TIMEOUT,
                                kConnectionTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this,
                                MHD_OPTION_URI_LOG_CALLBACK, &on_uri, this, MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
                                this, MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr, MHD_OPTION_END);
  if (!m_daemon) return false;
  m_watch_thread = std::thread([this] { watch(); });
  return true;
}

void Endpoint::quiesce() {
  m_stopped = true;
  const MHD_socket listening = mhd().quiesce_daemon(m_daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

void Endpoint::wait_idle() {
  std::unique_lock lock(m_flight_mutex);
  m_idle.wait(lock, [&] { return m_in_flight == 0 && m_resuming == 0; });
}

// Only the person's own programs may connect: another user's process could not show the token
// anyway, and refused here it holds no connection at all. When the kernel cannot say who is
// calling, the limits on strangers still hold.
MHD_Result Endpoint::on_accept(void* cls, const sockaddr* address, socklen_t length) {
  auto* self = static_cast<Endpoint*>(cls);
  if (!address || address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
  const auto uid = control::loopback_peer_uid(*reinterpret_cast<const sockaddr_in*>(address), self->state.port());
  return uid && *uid != ::geteuid() ? MHD_NO : MHD_YES;
}

void Endpoint::on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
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

void Endpoint::trust(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (!peer) return;
  std::lock_guard lock(m_peers_mutex);
  if (!peer->stranger) return;
  m_strangers.erase(peer->in_strangers);
  peer->stranger = false;
}

// Ends a stranger's connection: the server sees it end and closes it as if the caller had.
void Endpoint::cut(Peer& peer) {
  if (peer.fd >= 0) ::shutdown(peer.fd, SHUT_RDWR);
  m_strangers.erase(peer.in_strangers);
  peer.stranger = false;
}

void Endpoint::watch() {
  epoll_event events[64];
  while (!m_ending) {
    int timeout = -1;
    {
      std::lock_guard lock(m_peers_mutex);
      if (!m_strangers.empty()) {
        const auto left = m_strangers.front()->accepted + kStrangerDeadline - Clock::now();
        timeout = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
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
bool Endpoint::caller_still_listens(std::uint64_t id, std::uint32_t events) {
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

void Endpoint::watch_relay(std::uint64_t id, int fd) {
  std::lock_guard lock(m_watch_mutex);
  epoll_event hang_up{};
  hang_up.events = EPOLLRDHUP;  // hang-ups and errors are always reported
  hang_up.data.u64 = id;
  if (fd >= 0 && ::epoll_ctl(m_watch_set.get(), EPOLL_CTL_ADD, fd, &hang_up) == 0) m_watched.emplace(id, fd);
}

// Before the connection is resumed: from then on the server may close its descriptor.
void Endpoint::unwatch_relay(std::uint64_t id) {
  std::lock_guard lock(m_watch_mutex);
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  (void)::epoll_ctl(m_watch_set.get(), EPOLL_CTL_DEL, it->second, nullptr);
  m_watched.erase(it);
}

// The raw request target, query included, before the server splits it (the access handler gets
// the path alone); each request's record starts here.
void* Endpoint::on_uri(void* cls, const char* uri, MHD_Connection*) {
  auto* self = static_cast<Endpoint*>(cls);
  {
    std::lock_guard lock(self->m_flight_mutex);
    ++self->m_in_flight;
  }
  auto* request = new Request;
  request->http.target = uri ? uri : "";
  return request;
}

void Endpoint::on_completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* self = static_cast<Endpoint*>(cls);
  auto* request = static_cast<Request*>(*context);
  if (!request) return;
  delete request;
  *context = nullptr;
  std::lock_guard lock(self->m_flight_mutex);
  if (--self->m_in_flight == 0 && self->m_resuming == 0) self->m_idle.notify_all();
}

MHD_Result Endpoint::send(MHD_Connection* c, const HttpResponse& response) {
  MHD_Response* r = mhd().create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  for (const auto& [name, value] : response.headers) mhd().add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = mhd().queue_response(c, static_cast<unsigned>(response.status), r);
  mhd().destroy_response(r);
  return queued;
}

MHD_Result Endpoint::on_access(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                               const char* upload, size_t* upload_size, void** context) {
  auto* self = static_cast<Endpoint*>(cls);
  auto* request = static_cast<Request*>(*context);
  if (!request) return MHD_NO;
  switch (request->stage) {
    case Request::Stage::Headers: return self->begin(c, method, *request);
    case Request::Stage::Body:
      if (*upload_size == 0) return self->complete(c, *request);
      take_body(*request, upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    case Request::Stage::Relaying:
      // Called again once resumed: the relay's outcome is in.
      if (!request->outcome) return MHD_YES;
      request->stage = Request::Stage::Answered;
      return send(c, self->state.finish(*request->job, *request->outcome));
    case Request::Stage::Answered:
      // The server reads no body past an answer queued before it; were it to, it is dropped.
      *upload_size = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

// The request line and headers: a request whose framing or announced size already decides the
// answer gets it now; one refused by its headers has its body counted, not kept.
MHD_Result Endpoint::begin(MHD_Connection* c, const char* method, Request& request) {
  if (m_stopped) return MHD_NO;  // a kept-alive connection after the stop
  HttpRequest& http = request.http;
  http.method = method ? method : "";
  mhd().get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* list, MHD_ValueKind, const char* name, const char* value) {
        static_cast<HeaderList*>(list)->emplace_back(name ? name : "", value ? value : "");
        return MHD_YES;
      },
      &http.headers);
  if (auto refused = framing_refusal(http)) {
    request.stage = Request::Stage::Answered;
    return send(c, *refused);
  }
  // The server itself refuses a Content-Length that is not a plain number; this one it took.
  const std::string* length = http.header("Content-Length");
  const std::optional<std::uint64_t> announced = length ? parse_content_length(*length) : std::nullopt;
  request.stage = Request::Stage::Body;
  if (announced && *announced > kMaxBody) {
    // A body announced as too large is refused before any of it is read.
    http.too_large = true;
    request.body_use = Request::BodyUse::Drop;
    return complete(c, request);
  }
  request.refusal = state.refusal_before_body(http);
  if (request.refusal) {
    request.body_use = Request::BodyUse::Count;
  } else {
    trust(c);
    if (announced) http.body.reserve(*announced);
  }
  return MHD_YES;
}

void Endpoint::take_body(Request& request, const char* bytes, std::size_t size) {
  HttpRequest& http = request.http;
  switch (request.body_use) {
    case Request::BodyUse::Drop: return;
    case Request::BodyUse::Count:
      request.counted += size;
      if (request.counted > kMaxBody) {
        http.too_large = true;
        request.body_use = Request::BodyUse::Drop;
      }
      return;
    case Request::BodyUse::Keep: {
      const size_t room = kMaxBody + 1 - http.body.size();
      http.body.append(bytes, std::min(room, size));
      if (http.body.size() > kMaxBody) {
        // The server takes no answer while a body is still arriving (only before its first byte
        // or after its last), so a body of unannounced length is answered once it ends.
        http.too_large = true;
        std::string().swap(http.body);
        request.body_use = Request::BodyUse::Drop;
      }
      return;
    }
  }
}

// The whole request is in (or its announced size already refused it): the answer, or the relay.
MHD_Result Endpoint::complete(MHD_Connection* c, Request& request) {
  HttpRequest& http = request.http;
  request.stage = Request::Stage::Answered;
  if (request.refusal && !http.too_large) return send(c, *request.refusal);
  auto prepared = state.prepare(http);
  if (auto* answer = std::get_if<HttpResponse>(&prepared)) return send(c, *answer);
  request.job = std::move(std::get<RelayJob>(prepared));
  std::string().swap(http.body);
  request.stage = Request::Stage::Relaying;
  return start_relay(c, request);
}

// Suspends the connection until the hub page has answered; the watch thread ends the relay
// early if the caller hangs up meanwhile. A suspended connection leaves the server's event loop
// and neither times out nor notices its caller's end there
// (https://www.gnu.org/software/libmicrohttpd/manual/html_node/microhttpd_002dflow.html), hence
// the watch thread.
MHD_Result Endpoint::start_relay(MHD_Connection* c, Request& request) {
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

}  // namespace control

ConnectionCaps connection_caps(std::uint64_t descriptor_limit) {
  // A quarter of the descriptors, and at least 256, stay for everything else: the person's files
  // and the calls that carry bytes, the windows and their web processes, the libraries' own.
  const std::uint64_t reserved = std::max<std::uint64_t>(256, descriptor_limit / 4);
  const std::uint64_t room = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
  ConnectionCaps caps;
  caps.connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, control::kMaxConnections));
  caps.strangers = caps.connections / 2;
  return caps;
}

}  // namespace shell
