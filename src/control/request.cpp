#include "control/request.h"

#include <algorithm>

#include <sodium.h>

#include "base/text.h"
#include "control/token.h"

namespace shell::control {
namespace {

constexpr std::string_view kMcpPath = "/mcp";
constexpr std::string_view kControlPath = "/control";

// Answers that carry a JSON body: the shell's own errors (code -32000, id null unless given) and
// the hub's answers.
HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.headers = {
      {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Type", "application/json"}};
  r.body = to_json_text(body);
  return r;
}

HttpResponse refuse(int status, std::string_view message, const Json& id = nullptr, int code = rpc_code::kRefused) {
  if (!id.is_null()) return json_response(status, rpc_error(id, code, message));
  // Most refusals come before the message is read; their text is put together directly.
  HttpResponse r;
  r.status = status;
  r.headers = {
      {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Type", "application/json"}};
  r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json_quote(message) + "}}";
  return r;
}

HttpResponse empty_response(int status) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

HttpResponse with(HttpResponse r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

bool is_json_content_type(const std::string* header) {
  const std::string type = header ? ascii_lower(*header) : std::string();
  constexpr std::string_view json = "application/json";
  return type == json || type.starts_with("application/json;") || type.starts_with("application/json ");
}

// "control:" and the name the tool gave in X-Tessarin-Session: of its first 64 characters only
// ASCII letters, digits, "_" and "-"; "control" when nothing is left.
std::string control_session_id(const std::string* header) {
  std::string name;
  if (header && is_valid_utf8(*header)) {
    size_t characters = 0;
    for (char c : *header) {
      const auto u = static_cast<unsigned char>(c);
      if ((u & 0xC0) != 0x80 && ++characters > 64) break;  // a character begins here
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        name += c;
      }
    }
  }
  if (name.empty()) name = "control";
  return std::string(kControlPrefix) + name;
}

// The `code` inside the answer's `error` member, when it is an integer.
std::optional<std::int64_t> error_code(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return code->get<std::int64_t>();
}

template <std::size_t N>
bool listed(const std::string_view (&versions)[N], std::string_view version) {
  return std::find(std::begin(versions), std::end(versions), version) != std::end(versions);
}

// Every version spoken, newest first, as a refusal lists them.
Json spoken_versions() {
  Json out = Json::array();
  for (std::string_view v : kStatelessVersions) out.push_back(std::string(v));
  for (std::string_view v : kSessionVersions) out.push_back(std::string(v));
  return out;
}

// The answer the stateless revision prescribes for a version not spoken, which also is the 400
// that the revisions with sessions ask for: it names the versions that are.
HttpResponse unsupported_version(const Json& id, std::string_view requested) {
  Json body = rpc_error(id, rpc_code::kUnsupportedVersion, "Unsupported protocol version");
  Json data = Json::object();
  data["supported"] = spoken_versions();
  data["requested"] = std::string(requested);
  body["error"]["data"] = std::move(data);
  return json_response(400, body);
}

HttpResponse header_mismatch(const Json& id, const std::string& message) {
  return json_response(400, rpc_error(id, rpc_code::kHeaderMismatch, "Header mismatch: " + message));
}

// A header value as the stateless revision encodes it: as it is, or "=?base64?" + the base64 of
// its UTF-8 bytes + "?=". Nothing when the encoding is broken (padding missing or misplaced, bits
// left over, a character outside the alphabet).
std::optional<std::string> decode_header_value(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  if (!value.starts_with(kOpen) || !value.ends_with(kClose) || value.size() < kOpen.size() + kClose.size()) {
    return std::string(value);
  }
  const std::string_view encoded = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  std::string out(encoded.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The version a message names in `params._meta`, when it names one (it may not be text).
const Json* meta_version(const Json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  const auto version = meta->find(kMetaProtocolVersion);
  return version == meta->end() ? nullptr : &*version;
}

// The checks of the stateless revision's HTTP transport: MCP-Protocol-Version, Mcp-Method and
// Mcp-Name must be there and say what the body says, and the version must be one spoken.
std::optional<HttpResponse> stateless_refusal(const HttpRequest& request, const Json& message, const Json& version,
                                              const Json& id, bool is_request) {
  const std::string* header = request.header("MCP-Protocol-Version");
  if (!header) return header_mismatch(id, "the MCP-Protocol-Version header is missing");
  if (!version.is_string() || version.get_ref<const std::string&>() != *header) {
    return header_mismatch(id, "the MCP-Protocol-Version header does not match the body's _meta");
  }
  if (!listed(kStatelessVersions, *header)) return unsupported_version(id, *header);

  const auto method_member = message.find("method");
  const Json& method = method_member == message.end() ? Json(nullptr) : *method_member;
  const std::string* method_header = request.header("Mcp-Method");
  if (!method_header) {
    // Required on requests; this revision sets nothing for the headers of a notification.
    if (is_request) return header_mismatch(id, "the Mcp-Method header is missing");
  } else if (!method.is_string() || method.get_ref<const std::string&>() != *method_header) {
    return header_mismatch(id, "the Mcp-Method header does not match the body's method");
  }

  const char* name_member = nullptr;
  if (method == "tools/call" || method == "prompts/get") name_member = "name";
  else if (method == "resources/read") name_member = "uri";
  if (name_member) {
    const std::string* name_header = request.header("Mcp-Name");
    if (!name_header) return header_mismatch(id, "the Mcp-Name header is missing");
    const auto params = message.find("params");
    const Json* name = nullptr;
    if (params != message.end() && params->is_object()) {
      if (auto it = params->find(name_member); it != params->end()) name = &*it;
    }
    const auto decoded = decode_header_value(*name_header);
    if (!decoded || !name || !name->is_string() || name->get_ref<const std::string&>() != *decoded) {
      return header_mismatch(id, "the Mcp-Name header does not match the body's " + std::string(name_member));
    }
  }
  return std::nullopt;
}

// A stateless request's error sets the status: unknown methods 404, the revision's own errors
// 400 (an older revision's client gets 200 with any error, as always).
int stateless_status(const Json& answer) {
  const auto code = error_code(answer);
  if (!code) return 200;
  if (*code == rpc_code::kMethodNotFound) return 404;
  if (*code == rpc_code::kHeaderMismatch || *code == rpc_code::kMissingCapability ||
      *code == rpc_code::kUnsupportedVersion) {
    return 400;
  }
  return 200;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

std::optional<HttpResponse> framing_refusal(const HttpRequest& request) {
  int hosts = 0;
  const std::string* length = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "Host") && ++hosts > 1) {
      return with(refuse(400, "More than one Host header"), "Connection", "close");
    }
    if (ascii_iequals(name, "Content-Length")) {
      if (length && *length != value)
        return with(refuse(400, "Conflicting Content-Length headers"), "Connection", "close");
      length = &value;
    }
  }
  return std::nullopt;
}

Json rpc_error(const Json& id, int code, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  out["error"] = std::move(error);
  return out;
}

EndpointState::EndpointState(std::uint16_t port, std::string token)
    : m_port(port),
      m_ip_host("127.0.0.1:" + std::to_string(port)),
      m_name_host("localhost:" + std::to_string(port)),
      m_token(std::move(token)) {}

bool EndpointState::token_matches(std::string_view given) const {
  std::lock_guard lock(m_token_mutex);
  return same_secret(given, m_token);
}

std::string EndpointState::token() const {
  std::lock_guard lock(m_token_mutex);
  return m_token;
}

void EndpointState::replace_token(std::string token) {
  {
    std::lock_guard lock(m_token_mutex);
    if (!m_token.empty()) m_old_tokens.push_back(std::move(m_token));
    if (m_old_tokens.size() > 4) m_old_tokens.erase(m_old_tokens.begin());
    m_token = std::move(token);
  }
  clear_sessions();
}

void EndpointState::remember_old_token(std::string token) {
  std::lock_guard lock(m_token_mutex);
  if (token.empty() || token == m_token) return;
  m_old_tokens.push_back(std::move(token));
  if (m_old_tokens.size() > 4) m_old_tokens.erase(m_old_tokens.begin());
}

bool EndpointState::is_old_token(std::string_view given) const {
  std::lock_guard lock(m_token_mutex);
  bool old = false;
  for (const std::string& token : m_old_tokens) old = same_secret(given, token) || old;
  return old;
}

// Notes a refusal for the hub (a bounded record, whatever a caller sends) and gives its answer.
HttpResponse EndpointState::refused(int status, std::string reason, HttpResponse response) const {
  m_refusals.note(status, std::move(reason));
  return response;
}

std::optional<HttpResponse> EndpointState::refusal_before_body(const HttpRequest& request) const {
  // 2. Host: only the loopback names with this port, so that a web page whose host name was
  // pointed at 127.0.0.1 (DNS rebinding) is refused.
  const std::string* host = request.header("Host");
  if (!host || (*host != m_ip_host && !ascii_iequals(*host, m_name_host))) {
    return refused(403, "wrong host", refuse(403, "Forbidden host"));
  }

  // 3. Origin: browsers send it with every cross-origin request; tools do not.
  if (request.header("Origin")) return refused(403, "web page", refuse(403, "Requests from web pages are refused"));

  // 4. Path.
  const size_t question = request.target.find('?');
  const std::string_view path = std::string_view(request.target).substr(0, question);
  if (path != kMcpPath && path != kControlPath) return refuse(404, "Not found");

  // 5. Token. A caller that sent none is only told which scheme to use; one whose token is not
  // this endpoint's is told so in the challenge (RFC 6750, section 3), which clients show.
  const std::string* authorization = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const HttpResponse unauthorized = refuse(401, "A valid token is needed (Authorization: Bearer \u2026)");
  constexpr std::string_view kRealm = "Bearer realm=\"Tessarin Orrery\"";
  if (!authorization) return refused(401, "no token", with(unauthorized, "WWW-Authenticate", std::string(kRealm)));
  if (authorization->size() < kBearer.size() || !authorization->starts_with(kBearer) ||
      !token_matches(std::string_view(*authorization).substr(kBearer.size()))) {
    const bool bearer = authorization->starts_with(kBearer);
    const bool old = bearer && is_old_token(std::string_view(*authorization).substr(kBearer.size()));
    const std::string description =
        old ? "This token was replaced: copy the new configuration from the hub's Assistants card"
            : "This is not the hub's token: copy the configuration from the hub's Assistants card";
    return refused(401,
                   old      ? "old token"
                   : bearer ? "wrong token"
                            : "no token",
                   with(unauthorized, "WWW-Authenticate",
                        std::string(kRealm) + ", error=\"invalid_token\", error_description=\"" + description + "\""));
  }

  return std::nullopt;
}

std::variant<HttpResponse, RelayJob> EndpointState::prepare(const HttpRequest& request) {
  if (auto refused = framing_refusal(request)) return std::move(*refused);

  // 1. Body.
  if (request.too_large) return with(refuse(413, "Too large"), "Connection", "close");

  // 2 to 5. Host, origin, path and token.
  if (auto refused = refusal_before_body(request)) return std::move(*refused);
  const size_t question = request.target.find('?');
  const bool mcp = std::string_view(request.target).substr(0, question) == kMcpPath;

  // 6. Query.
  if (question != std::string::npos) return refuse(400, "No query strings");

  // 7. Method; a DELETE ends a session.
  if (auto refused = check_method(request, mcp)) return std::move(*refused);
  if (ascii_upper(request.method) == "DELETE") return *end_session(request);

  // 8. Content type.
  if (!is_json_content_type(request.header("Content-Type"))) {
    return refuse(415, "Content-Type must be application/json");
  }

  // 9, 10. Message, and from here on the shell's errors carry its id.
  auto read = read_message(request, mcp);
  if (auto* refused = std::get_if<HttpResponse>(&read)) return std::move(*refused);
  RelayJob& job = std::get<RelayJob>(read);
  if (auto refused = check_version(request, job)) return std::move(*refused);

  // 11 to 13. Session.
  if (auto refused = take_session(request, job)) return std::move(*refused);

  // 14. Relay; nothing is locked while it waits.
  return std::move(job);
}

std::optional<HttpResponse> EndpointState::check_method(const HttpRequest& request, bool mcp) {
  const std::string method = ascii_upper(request.method);
  if (method == "GET") {
    return with(refuse(405, "No event stream here: POST JSON-RPC messages"), "Allow", "POST, DELETE");
  }
  if (method != "POST" && !(method == "DELETE" && mcp)) {
    return with(refuse(405, "POST only"), "Allow", mcp ? "POST, DELETE" : "POST");
  }
  return std::nullopt;
}

// A DELETE on the MCP path: always an answer.
std::optional<HttpResponse> EndpointState::end_session(const HttpRequest& request) {
  // Only the revisions with sessions end them so; the version, when named, must be spoken.
  if (const std::string* version = request.header("MCP-Protocol-Version")) {
    if (!listed(kSessionVersions, *version) && !listed(kStatelessVersions, *version)) {
      return unsupported_version(nullptr, *version);
    }
  }
  const std::string* session = request.header("Mcp-Session-Id");
  if (!session) return refuse(400, "Mcp-Session-Id is required");
  if (drop_session(*session)) return empty_response(204);
  return refuse(404, "No such session");
}

// One JSON object, with only white space around it (the JSON reader would skip a leading
// byte-order mark), of JSON-RPC 2.0: the job it makes, without its session yet.
std::variant<HttpResponse, RelayJob> EndpointState::read_message(const HttpRequest& request, bool mcp) {
  auto parsed = parse_json(request.body, kMaxDepth);
  if (!parsed || request.body.starts_with("\xEF\xBB\xBF"))
    return refuse(400, "Parse error", nullptr, rpc_code::kParseError);
  RelayJob job;
  job.message = std::move(parsed->value);
  const Json& message = job.message;
  if (message.is_array()) return refuse(400, "Batches are not supported", nullptr, rpc_code::kInvalidRequest);
  if (!message.is_object()) return refuse(400, "Invalid request", nullptr, rpc_code::kInvalidRequest);
  // Only JSON-RPC 2.0: a message that names another version is not one the hub could answer.
  // (One that names none is taken as 2.0, as simple scripts on the control path send them.)
  if (const auto version = message.find("jsonrpc"); version != message.end() && *version != "2.0") {
    return refuse(400, "Invalid request", nullptr, rpc_code::kInvalidRequest);
  }

  const auto id_member = message.find("id");
  job.id = id_member == message.end() ? Json(nullptr) : *id_member;
  const auto method_member = message.find("method");
  job.mcp = mcp;
  job.initialize = method_member != message.end() && *method_member == "initialize";
  job.is_request = id_member != message.end() && method_member != message.end();
  return job;
}

// The protocol's version. An initialize negotiates it in its body (the hub page answers with a
// version it speaks), so its header is not looked at. A request that names its version in
// `_meta` is stateless, unless that version is one of the revisions with sessions, whose clients
// may carry any `_meta`. Any other request names the version its session agreed on.
std::optional<HttpResponse> EndpointState::check_version(const HttpRequest& request, RelayJob& job) {
  if (!job.mcp || job.initialize) return std::nullopt;
  const Json* version = meta_version(job.message);
  if (version && !(version->is_string() && listed(kSessionVersions, version->get_ref<const std::string&>()))) {
    if (auto refused = stateless_refusal(request, job.message, *version, job.id, job.is_request)) return refused;
    job.stateless = true;
  } else if (const std::string* header = request.header("MCP-Protocol-Version")) {
    if (listed(kStatelessVersions, *header)) {
      return header_mismatch(job.id, "the MCP-Protocol-Version header names " + *header +
                                         ", but the body's _meta names no protocol version");
    }
    if (!listed(kSessionVersions, *header)) return unsupported_version(job.id, *header);
  }
  return std::nullopt;
}

// The session the message belongs to, marked as used. A stateless request has none: an
// Mcp-Session-Id it carries is ignored.
std::optional<HttpResponse> EndpointState::take_session(const HttpRequest& request, RelayJob& job) {
  if (job.stateless) return std::nullopt;
  if (job.mcp) {
    if (job.initialize) {
      auto made = m_sessions.open_mcp();
      if (!made) return refuse(500, "Internal error", job.id, rpc_code::kInternalError);
      job.session = std::move(*made);
    } else {
      const std::string* given = request.header("Mcp-Session-Id");
      if (!given) return refuse(400, "Mcp-Session-Id is required (initialize first)", job.id);
      if (!has_session(*given)) return refuse(404, "This session has ended; initialize again", job.id);
      job.session = *given;
    }
  } else {
    job.session = control_session_id(request.header("X-Tessarin-Session"));
    m_sessions.open_control(job.session);
  }
  m_sessions.touch(job.session);
  return std::nullopt;
}

HttpResponse EndpointState::finish(const RelayJob& job, const RelayOutcome& outcome) {
  std::optional<Json> answer;
  if (outcome.kind == RelayOutcome::Kind::Answer) answer = outcome.answer;
  else if (outcome.kind == RelayOutcome::Kind::Failure)
    answer = rpc_error(job.id, rpc_code::kInternalError, "Internal error");

  if (job.stateless) {
    if (!job.is_request) return empty_response(202);
    const Json body = answer ? *answer : rpc_error(job.id, rpc_code::kInternalError, "No answer");
    return json_response(stateless_status(body), body);
  }

  // 15. The hub ends sessions through its error codes.
  if (answer) {
    if (const auto code = error_code(*answer)) {
      if ((job.mcp && job.initialize) || *code == rpc_code::kEndSession) drop_session(job.session);
    }
  }

  // 16. Answer: a request gets the hub's answer; a notification or a tool's response 202.
  HttpResponse response =
      job.is_request ? json_response(200, answer ? *answer : rpc_error(job.id, rpc_code::kInternalError, "No answer"))
                     : empty_response(202);
  if (job.mcp) response.headers.emplace_back("Mcp-Session-Id", job.session);
  return response;
}

}  // namespace shell::control
