#pragma once
// How the control endpoint answers one HTTP request: the checks in their fixed order (body size,
// Host, Origin, path, token, query, method, content type, message, version, session), and the
// hub page's reply made into the answer. Nothing here knows the HTTP server; the server hands
// over complete requests and sends what comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/host.h"
#include "base/json.h"
#include "base/result.h"
#include "control/refusal_log.h"
#include "control/sessions.h"

namespace shell::control {

// A request body is at most 4 MiB; the server keeps one byte more to tell that it was larger.
inline constexpr std::size_t kMaxBody = 4u << 20;
inline constexpr std::size_t kMaxDepth = 128;  // nesting of a message
// The MCP revisions the hub speaks, newest first. The first is stateless: each of its requests
// names its version in `params._meta` (and in MCP-Protocol-Version) and needs no session. The
// others begin with `initialize`, whose body negotiates the version (the hub page picks one of
// them), and name it in MCP-Protocol-Version afterwards. A request naming any other is refused
// with the versions spoken.
inline constexpr std::string_view kStatelessVersions[] = {"2026-07-28"};
inline constexpr std::string_view kSessionVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The `_meta` key of a stateless request that names its version.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";

struct HttpRequest {
  std::string method;
  std::string target;      // as it came: path, then "?" and the query if there is one
  HeaderList headers;      // names in any case
  std::string body;        // at most kMaxBody + 1 bytes
  bool too_large = false;  // more than kMaxBody bytes were offered

  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// What the hub page made of a relayed message.
struct RelayOutcome {
  enum class Kind { Answer, NoAnswer, Failure };
  Kind kind = Kind::Failure;
  Json answer;  // for Kind::Answer
};

// A request that passed every check and now waits for the hub page: the message to relay and
// what its answer needs from the request.
struct RelayJob {
  Json message;
  std::string session;
  Json id;  // the message's id, null when it has none
  bool mcp = false;
  bool stateless = false;  // an MCP request of a stateless revision: no session, and its errors set the status
  bool initialize = false;
  bool is_request = false;  // has both an id and a method: the hub's answer goes back
};

// The parts of a running endpoint that requests read and change: its port, its token, its
// sessions and its refusals. Each has its own lock; no request holds two at once.
class EndpointState {
 public:
  EndpointState(std::uint16_t port, std::string token);

  std::uint16_t port() const { return m_port; }
  std::string token() const;
  // Replaces the token and forgets every session. The token replaced is remembered, so that a
  // tool still sending it is told apart from one that never had it.
  void replace_token(std::string token);
  // Tokens this endpoint's callers may still send but that no longer work (the newest few).
  void remember_old_token(std::string token);
  // The refusals so far: how many, and the most recent ones, oldest first.
  std::uint64_t refusal_count() const { return m_refusals.count(); }
  std::vector<Refusal> recent_refusals() const { return m_refusals.recent(); }
  bool drop_session(const std::string& id) { return m_sessions.drop(id); }
  void clear_sessions() { m_sessions.clear(); }
  bool has_session(const std::string& id) const { return m_sessions.has(id); }
  std::size_t session_count() const { return m_sessions.size(); }

  // A request is answered in two halves, so that no thread waits while the hub page works: the
  // checks up to the relay give either the answer or the message to relay; `finish` turns the
  // hub's reply into the answer.
  std::variant<HttpResponse, RelayJob> prepare(const HttpRequest& request);
  HttpResponse finish(const RelayJob& job, const RelayOutcome& outcome);
  // The refusal of a request that its request line and headers already decide: a wrong host,
  // a web page's origin, an unknown path or a missing token. Such a request's body is never
  // needed, so the server drops it as it arrives. A body too large still comes first.
  std::optional<HttpResponse> refusal_before_body(const HttpRequest& request) const;

 private:
  // The steps of `prepare` after the headers' checks, each the answer when it refuses.
  static std::optional<HttpResponse> check_method(const HttpRequest& request, bool mcp);
  std::optional<HttpResponse> end_session(const HttpRequest& request);
  static std::variant<HttpResponse, RelayJob> read_message(const HttpRequest& request, bool mcp);
  static std::optional<HttpResponse> check_version(const HttpRequest& request, RelayJob& job);
  std::optional<HttpResponse> take_session(const HttpRequest& request, RelayJob& job);

  bool token_matches(std::string_view given) const;
  bool is_old_token(std::string_view given) const;
  HttpResponse refused(int status, std::string reason, HttpResponse response) const;

  const std::uint16_t m_port;
  const std::string m_ip_host, m_name_host;  // the Host values accepted ("localhost" in any case)
  mutable std::mutex m_token_mutex;
  std::string m_token;
  std::vector<std::string> m_old_tokens;  // under m_token_mutex
  mutable RefusalLog m_refusals;
  SessionTable m_sessions;
};

// The refusal of a request whose framing is ambiguous: more than one Host header, or Content-Length
// headers that disagree (HTTP/1.1 requires a 400 for both). The connection is closed after it,
// since where the next request would begin is unclear.
std::optional<HttpResponse> framing_refusal(const HttpRequest& request);

// A JSON-RPC 2.0 error object.
Json rpc_error(const Json& id, int code, std::string_view message);

// The JSON-RPC error codes the endpoint gives or heeds.
namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kInternalError = -32603;
// The endpoint's own refusals, before a message reaches the hub.
inline constexpr int kRefused = -32000;
// The hub's answer that ends the calling session.
inline constexpr int kEndSession = -32002;
inline constexpr int kMethodNotFound = -32601;
// The stateless revision's own: the HTTP headers do not match the body, a capability the server
// needs is missing, or the version is not spoken. Each is answered with 400.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kMissingCapability = -32021;
inline constexpr int kUnsupportedVersion = -32022;
}  // namespace rpc_code

}  // namespace shell::control
