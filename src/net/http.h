#pragma once
// The shell's HTTP client, on libcurl. Every operation builds a fresh client: nothing (no
// connection, no cookie, no cache) is shared between two requests. Statuses of every class are
// answers; only a request that could not be sent or whose answer could not be read whole fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/host.h"
#include "base/json.h"
#include "base/result.h"

namespace shell::net {

// The overall limit of one request, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds request_time_limit = std::chrono::seconds(60);
// Every transfer that moves less than this for that long has stalled and is ended: a service or
// mirror that stops sending must not hold a request (or a package download) for its whole
// overall limit.
struct LowSpeed {
  long bytes_per_second = 1024;
  std::chrono::seconds period{60};
};

// The most an answer read as JSON may hold.
inline constexpr std::size_t json_body_cap = 10 * 1024 * 1024;

// "Tessarin-desktop/" and the shell's version.
std::string user_agent();

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// Where requests go. `proxy` is a proxy address with its scheme ("http://host:3128"), nothing to
// connect directly; `no_proxy` is the comma-separated list of hosts that always go direct.
struct ProxySettings {
  std::optional<std::string> proxy;
  std::string no_proxy;

  bool operator==(const ProxySettings&) const = default;
};

// ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, each in upper then lower case: the first one that holds a
// usable proxy address wins. NO_PROXY, then no_proxy, lists the hosts that go direct.
ProxySettings proxy_from_env(const EnvLookup& env);

// A proxy address as libcurl takes it: "[scheme://][user[:password]@]host[:port][/]" with the
// schemes http, https, socks4, socks4a, socks5 and socks5h; without a scheme it is http.
// Nothing for anything else (empty, other schemes, a path, spaces, a bad port, port 0, and every
// form parse_url refuses).
std::optional<std::string> usable_proxy(std::string_view value);

// Trusted certificates: SSL_CERT_FILE and SSL_CERT_DIR when set (as OpenSSL-based programs
// read them), else the system's store.
struct TrustSettings {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};
TrustSettings trust_from_env(const EnvLookup& env);

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // The body: `body`, or the bytes `body_ref` points at (the caller keeps them alive until the
  // request has ended). GET requests normally have none.
  std::string body;
  std::optional<std::string_view> body_ref;
  // Answers with a longer body fail ("the answer is larger than N bytes"); nothing more than the
  // cap is ever held.
  std::size_t body_cap = json_body_cap;
  // Instead of failing, a body longer than the cap ends the transfer and the answer comes back
  // without a body, marked `body_over_cap` (for answers read as JSON, where that means null).
  bool over_cap_drops_body = false;
  std::chrono::milliseconds time_limit = request_time_limit;
  LowSpeed low_speed;
  // Off by default: an answer's redirect is the answer.
  bool follow_redirects = false;
  // Asked while the transfer runs (at least once a second): once it answers true the transfer
  // ends and the request fails. For a wait nobody needs any more (a cancelled sign-in).
  std::function<bool()> cancelled;

  // Sets the body to the compact JSON text, with Content-Type "application/json; charset=utf-8".
  void set_json(const Json& value);
  std::string_view payload() const { return body_ref ? *body_ref : std::string_view(body); }
};

// The status line and headers of an answer.
struct ResponseHead {
  int status = 0;
  HeaderList headers;  // in the order they came, names as the server wrote them

  // The first value of the named header (any case), or nothing.
  const std::string* header(std::string_view name) const;
};

// Takes one line of an answer's head, as libcurl hands them over (each with its line end, every
// answer's head in turn: interim ones, redirects, the final one): a status line begins a new
// head, a blank line ends it (`ended`), a line beginning with white space continues the header
// before it, and "Name: value" adds a header. Lines of any other form are passed over.
void read_head_line(ResponseHead& head, bool& ended, std::string_view line);

struct Response : ResponseHead {
  std::string body;
  bool body_over_cap = false;  // see Request::over_cap_drops_body

  // The body as JSON: null when it is empty or is not one JSON document.
  Json json() const;
};

// The environment a client is built from; by default the process's.
struct ClientEnv {
  ProxySettings proxy;
  TrustSettings trust;
  static ClientEnv from(const EnvLookup& env);
};

// Sends the request and reads the whole answer. Fails with a description of what went wrong
// (no code word); callers add their own.
Result<Response> send(const Request& request);
Result<Response> send(const Request& request, const ClientEnv& env);

// The same, streaming the answer's body to `fd` (written from its current offset) instead of
// memory. `on_head`, when given, sees the status and headers before the first byte of the body
// is written and may stop the transfer by failing; its text is then the failure. The result is
// the head and the number of body bytes written.
struct Download {
  ResponseHead head;
  std::uint64_t size = 0;
};
using HeadCheck = std::function<Result<>(const ResponseHead& head)>;
// Sees the size of each piece of the body before it is written, and may stop the transfer the
// same way.
using BytesCheck = std::function<Result<>(std::size_t size)>;
Result<Download> download(const Request& request, int fd, const HeadCheck& on_head = {},
                          const BytesCheck& on_bytes = {});
Result<Download> download(const Request& request, int fd, const HeadCheck& on_head, const BytesCheck& on_bytes,
                          const ClientEnv& env);

}  // namespace shell::net
