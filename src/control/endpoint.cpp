#include "control/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "control/peer.h"

namespace shell::control {

// The server decodes escapes in the path before the access handler sees it; the checks compare
// targets as they came, so this decoder leaves them as they are.
size_t Endpoint::keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

Endpoint::~Endpoint() {
  // The watch ends first: it cuts strangers' descriptors, which are the server's to close.
  m_watch.stop();
  if (m_daemon) mhd().stop_daemon(m_daemon);
  m_quiesced.reset();  // now that no thread of the server can use it
}

bool Endpoint::listen() {
  if (!m_watch.open()) return false;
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
  m_watch.start();
  return true;
}

void Endpoint::quiesce() {
  m_stopped = true;
  const MHD_socket listening = mhd().quiesce_daemon(m_daemon);
  if (listening == MHD_INVALID_SOCKET) return;
  // The server's threads may use the socket until the server stops (its manual says not to
  // close it before), so it is shut down now, which ends its listening and lets another listener
  // take the port (both with SO_REUSEADDR, as the server sets it), and closed after the server.
  ::shutdown(listening, SHUT_RDWR);
  m_quiesced = UniqueFd(listening);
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
    auto* peer = new Peer{info ? info->connect_fd : -1, Peer::Clock::now()};
    *socket_context = peer;
    if (self->m_strangers.add(*peer)) self->m_watch.wake();  // a deadline to keep
    return;
  }
  auto* peer = static_cast<Peer*>(*socket_context);
  if (!peer) return;
  self->m_strangers.remove(*peer);
  delete peer;
  *socket_context = nullptr;
}

void Endpoint::trust(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (auto* peer = info ? static_cast<Peer*>(info->socket_context) : nullptr) m_strangers.trust(*peer);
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

// Suspends the connection until the hub page has answered; the watch ends the relay early if the
// caller hangs up meanwhile (see PeerWatch).
MHD_Result Endpoint::start_relay(MHD_Connection* c, Request& request) {
  const std::uint64_t id = m_control.next_relay_id();
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  m_watch.watch_relay(id, info ? info->connect_fd : -1);
  mhd().suspend_connection(c);
  m_control.relay(id, request.job->message, request.job->session, [this, c, &request, id](RelayOutcome outcome) {
    request.outcome = std::move(outcome);
    m_watch.unwatch_relay(id);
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

}  // namespace shell::control
