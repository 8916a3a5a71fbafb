#pragma once
// The running endpoint: libmicrohttpd, loaded on first use, serving 127.0.0.1 at one port. It
// turns each connection's bytes into an HttpRequest for EndpointState, suspends the request while
// the hub page works on its message, and ends the relay of a caller that hangs up meanwhile.
// Inside the control module only: it names the server library's types.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "control/connection_limits.h"
#include "control/control.h"
#include "control/peer_watch.h"
#include "control/request.h"
#include "control/server_library.h"

namespace shell::control {

class Endpoint {
 public:
  // Relays go through `control` (which outlives the endpoint): its relay ids, its relay, and
  // its abandon when a caller hangs up.
  Endpoint(Control& control, std::uint16_t port, std::string token, ConnectionCaps caps)
      : state(port, std::move(token)),
        m_control(control),
        m_caps(caps),
        m_strangers(caps.strangers),
        m_watch(port, m_strangers, [&control](std::uint64_t id) { control.abandon(id); }) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Binds 127.0.0.1 at the endpoint's port; false when it is taken.
  bool listen();
  // Stops accepting and frees the port at once; requests under way still finish. Once they
  // have, the server goes with the last reference (see Control::stop).
  void quiesce();
  void wait_idle();

  EndpointState state;

 private:
  // One per request. The server calls on_access for it again and again: first with the request
  // line and headers, then once per piece of the body, then once with nothing when the body is
  // in; a request whose connection was suspended for the relay is called once more when it is
  // resumed. The stage says which of these calls comes next.
  struct Request {
    enum class Stage {
      Headers,   // nothing seen yet
      Body,      // the headers passed; the body arrives, then the request is complete
      Relaying,  // the message is with the hub page; the connection is suspended
      Answered,  // an answer is queued: nothing more to do
    };
    // What becomes of the body's bytes as they arrive.
    enum class BodyUse {
      Keep,   // up to one byte past the limit: enough to know that it was too large
      Count,  // the headers already decided the refusal: only counted, so that a body too large
              // is still answered as such
      Drop,   // too large: read and dropped
    };
    Stage stage = Stage::Headers;
    BodyUse body_use = BodyUse::Keep;
    HttpRequest http;
    std::optional<HttpResponse> refusal;  // decided by the headers (BodyUse::Count)
    std::size_t counted = 0;              // body bytes counted so far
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
  static size_t keep_escapes(void*, MHD_Connection*, char* s);
  static MHD_Result send(MHD_Connection* c, const HttpResponse& response);

  // The stages of a request (see Request).
  MHD_Result begin(MHD_Connection* c, const char* method, Request& request);
  static void take_body(Request& request, const char* bytes, std::size_t size);
  MHD_Result complete(MHD_Connection* c, Request& request);
  MHD_Result start_relay(MHD_Connection* c, Request& request);

  void trust(MHD_Connection* c);

  Control& m_control;
  const ConnectionCaps m_caps;
  MHD_Daemon* m_daemon = nullptr;
  // The listening socket once quiesced: shut down at once, closed only after the server stopped,
  // whose threads may still reach for it until then.
  UniqueFd m_quiesced;
  std::atomic<bool> m_stopped{false};
  std::mutex m_flight_mutex;
  std::condition_variable m_idle;
  std::size_t m_in_flight = 0;
  std::size_t m_resuming = 0;  // resumes still inside the server's call, which needs the server

  Strangers m_strangers;
  PeerWatch m_watch;
};

}  // namespace shell::control
