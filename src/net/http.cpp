#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/build_settings.h"
#include "base/fd.h"
#include "base/blob.h"
#include "base/library.h"
#include "base/text.h"
#include "base/url.h"
#include "base/worker_pool.h"

namespace shell::net {
namespace {

// libcurl, loaded with the first request (base/library.h): a run that never goes to the network
// never loads it, nor the TLS, directory and compression libraries it brings.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

const Result<Curl>& load_curl() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    constexpr const char* kLibrary = "libcurl.so.4";
    Curl curl;
    std::string error;
    const bool bound = bind_function(curl.global_init, kLibrary, "curl_global_init", error) &&
                       bind_function(curl.easy_init, kLibrary, "curl_easy_init", error) &&
                       bind_function(curl.easy_setopt, kLibrary, "curl_easy_setopt", error) &&
                       bind_function(curl.easy_perform, kLibrary, "curl_easy_perform", error) &&
                       bind_function(curl.easy_getinfo, kLibrary, "curl_easy_getinfo", error) &&
                       bind_function(curl.easy_cleanup, kLibrary, "curl_easy_cleanup", error) &&
                       bind_function(curl.easy_strerror, kLibrary, "curl_easy_strerror", error) &&
                       bind_function(curl.slist_append, kLibrary, "curl_slist_append", error) &&
                       bind_function(curl.slist_free_all, kLibrary, "curl_slist_free_all", error);
    if (!bound) return fail("the HTTP client could not be loaded: " + error);
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return loaded;
}
// Only once load_curl() succeeded.
const Curl& curl() { return *load_curl(); }

struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header's value as it is kept: without the white space around it, and with a bare CR, LF or
// NUL inside it made a space (RFC 9112, 2.2), so that no caller that copies it into another
// head or a page's text carries a line end along.
std::string field_value(std::string_view raw) {
  std::string value(raw);
  std::replace_if(
      value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return std::string(trim(value));
}

std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// What one transfer gathers while it runs.
struct Transfer {
  ResponseHead head;
  bool head_ended = false;  // the final head's blank line has come
  bool head_checked = false;
  std::size_t cap = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::optional<std::string> stopped;  // why the transfer was stopped from our side
  const std::function<bool()>* cancelled = nullptr;
  const HeadCheck* on_head = nullptr;
  const BytesCheck* on_bytes = nullptr;
  std::string* memory = nullptr;  // the body goes here, or to `fd`
  int fd = -1;

  // The low-speed cut-off: a window opens whenever the transfer has moved enough since the last
  // one opened; a window that stays open for the whole period ends the transfer.
  LowSpeed low_speed;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  curl_off_t window_bytes = 0;

  bool check_head() {
    if (head_checked) return true;
    head_checked = true;
    if (on_head && *on_head) {
      if (auto ok = (*on_head)(head); !ok) {
        stopped = ok.error();
        return false;
      }
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  read_head_line(t.head, t.head_ended, std::string_view(data, n));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.check_head()) return 0;
  // libcurl before 8.4.0 (Debian 12 has 7.88) applies CURLOPT_MAXFILESIZE only to a size known
  // before the body starts (https://curl.se/libcurl/c/CURLOPT_MAXFILESIZE_LARGE.html): a body of
  // unannounced length is counted here. This can go once 8.4.0 is the oldest libcurl supported.
  if (t.received + n > t.cap) {
    t.too_large = true;
    return 0;
  }
  if (t.on_bytes && *t.on_bytes) {
    if (auto ok = (*t.on_bytes)(n); !ok) {
      t.stopped = ok.error();
      return 0;
    }
  }
  if (t.memory) {
    if (t.received == 0) {
      // Reserve what the answer announces, up to the cap, so a large body grows only once.
      const std::string* length = t.head.header("Content-Length");
      if (const auto announced = length ? parse_content_length(*length) : std::nullopt) {
        t.memory->reserve(static_cast<size_t>(std::min<std::uint64_t>(*announced, t.cap)));
      }
    }
    t.memory->append(data, n);
  } else if (const int err = write_all(t.fd, data, n)) {
    t.stopped = errno_text(err);
    return 0;
  }
  t.received += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (t.cancelled && (*t.cancelled)()) {
    t.stopped = "the request was cancelled";
    return 1;
  }
  // The shell is ending: the transfer must be over before the process's exit takes the TLS
  // library down.
  if (WorkerPool::stopping()) {
    t.stopped = "the shell is ending";
    return 1;
  }
  const curl_off_t moved = down + up;
  const curl_off_t enough = static_cast<curl_off_t>(t.low_speed.bytes_per_second) * t.low_speed.period.count();
  if (moved - t.window_bytes >= enough) {
    t.window_start = now;
    t.window_bytes = moved;
  } else if (now - t.window_start >= t.low_speed.period) {
    t.stopped = "the transfer stalled: less than " + std::to_string(t.low_speed.bytes_per_second) +
                " bytes a second for " + std::to_string(t.low_speed.period.count()) + " seconds";
    return 1;
  }
  return 0;
}

bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request's headers as libcurl sends them.
Result<SlistPtr> header_list(const Request& request) {
  const Curl& api = curl();
  SlistPtr headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !header_text_ok(name) || !header_text_ok(value)) {
      return fail("invalid request header " + utf8_lossy(name));
    }
    if (ascii_iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is how libcurl sends a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // libcurl adds two headers of its own, which "Name:" takes out: "Expect: 100-continue" before
  // a large body (a round trip that a server without support makes a one-second stall), and a
  // form content type that the caller did not ask for.
  if (!add_header("Expect:")) return fail("out of memory");
  if (!has_content_type && !add_header("Content-Type:")) return fail("out of memory");
  return headers;
}

// Every setting of one transfer: the address and limits, the proxy and the trusted
// certificates, the method and body, and the callbacks that fill `t`. libcurl copies the
// strings; `headers` and `error_buffer` must outlive the transfer.
void set_options(CURL* c, const Request& request, const ClientEnv& env, curl_slist* headers, char* error_buffer,
                 Transfer& t) {
  const Curl& api = curl();
  const std::string agent = user_agent();
  const std::string_view payload = request.payload();
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_cap));
  if (request.follow_redirects) {
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }

  // The proxy is always set explicitly, so libcurl never consults the environment itself (its
  // own order and case rules differ from ours). An empty proxy means a direct connection.
  api.easy_setopt(c, CURLOPT_PROXY, env.proxy.proxy ? env.proxy.proxy->c_str() : "");
  api.easy_setopt(c, CURLOPT_NOPROXY, env.proxy.no_proxy.c_str());
  // The proxy's answer to CONNECT would otherwise reach on_header as if it began the server's.
  api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (env.trust.ca_file) {
    api.easy_setopt(c, CURLOPT_CAINFO, env.trust.ca_file->c_str());
    api.easy_setopt(c, CURLOPT_PROXY_CAINFO, env.trust.ca_file->c_str());
  }
  if (env.trust.ca_dir) {
    api.easy_setopt(c, CURLOPT_CAPATH, env.trust.ca_dir->c_str());
    api.easy_setopt(c, CURLOPT_PROXY_CAPATH, env.trust.ca_dir->c_str());
  }

  if (request.method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
  }

  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  t.low_speed = request.low_speed;
  if (request.cancelled) t.cancelled = &request.cancelled;
  t.window_start = std::chrono::steady_clock::now();
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

// What the transfer came to: an answer too large (or, where the caller asked, its head without
// the body), a stop from our side, libcurl's failure, or the answer with its final status.
Result<> outcome(CURL* c, CURLcode rc, const Request& request, const char* error_buffer, Transfer& t) {
  const Curl& api = curl();
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    t.too_large = true;
    if (request.over_cap_drops_body && t.memory) {
      long status = 0;
      api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = static_cast<int>(status);
      t.memory->clear();
      t.memory->shrink_to_fit();
      return {};
    }
    return fail("the answer is larger than " + std::to_string(request.body_cap) + " bytes");
  }
  if (t.stopped) return fail(*t.stopped);
  if (rc != CURLE_OK) {
    std::string text = api.easy_strerror(rc);
    if (error_buffer[0]) text += std::string(" (") + std::string(trim(error_buffer)) + ")";
    return fail(text);
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = static_cast<int>(status);
  if (!t.check_head()) return fail(*t.stopped);
  return {};
}

// Runs one transfer with a fresh client.
Result<> perform(const Request& request, const ClientEnv& env, Transfer& t) {
  if (!load_curl()) return fail(load_curl().error());
  CurlPtr handle(curl().easy_init());
  if (!handle) return fail("the HTTP client could not be created");
  const SlistPtr headers = SHELL_TRY(header_list(request));
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_options(handle.get(), request, env, headers.get(), error_buffer, t);
  const CURLcode rc = curl().easy_perform(handle.get());
  return outcome(handle.get(), rc, request, error_buffer, t);
}

}  // namespace

std::string user_agent() { return "Tessarin-desktop/" + std::string(build::version); }

void read_head_line(ResponseHead& head, bool& ended, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim one (100 Continue), a redirect, or the final one.
    head = ResponseHead{};
    ended = false;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      const std::string_view code = line.substr(space + 1, 3);
      unsigned status = 0;  // unsigned: no sign taken
      const auto [stop, err] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (err == std::errc() && stop == code.data() + code.size()) {
        head.status = static_cast<int>(status);
      }
    }
    return;
  }
  if (trim(line).empty()) {
    ended = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header; before the first header there is
    // nothing to continue.
    if (head.headers.empty()) return;
    std::string& last = head.headers.back().second;
    const std::string more = field_value(line);
    if (!last.empty() && !more.empty()) last += ' ';
    last += more;
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  // A name must be a token: "Content-Length :" or a name with control characters is no header
  // (RFC 9112, 5.1), so no reader can take it for another.
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), is_token_char)) return;
  head.headers.emplace_back(std::string(name), field_value(line.substr(colon + 1)));
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> usable_proxy(std::string_view value) {
  value = trim(value);
  // Without "scheme://" libcurl takes the address for an http one ("proxy.corp:3128").
  const auto named = url_scheme(value);
  const bool has_scheme = named && value.substr(named->size()).starts_with("://");
  const std::string address = has_scheme ? std::string(value) : "http://" + std::string(value);
  const auto url = parse_url(address);
  static constexpr std::array<std::string_view, 6> schemes = {"http",    "https",  "socks4",
                                                              "socks4a", "socks5", "socks5h"};
  if (!url || std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end() ||
      !(url->path.empty() || url->path == "/") || url->query || url->fragment || url->port == 0) {
    return std::nullopt;
  }
  // The address as written, less the trailing "/", with its scheme in lower case.
  std::string_view rest = std::string_view(address).substr(url->scheme.size() + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return url->scheme + "://" + std::string(rest);
}

ProxySettings proxy_from_env(const EnvLookup& env) {
  ProxySettings out;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto v = env(name)) {
      if (auto proxy = usable_proxy(*v)) {
        out.proxy = std::move(proxy);
        break;
      }
    }
  }
  if (auto v = first_set(env, {"NO_PROXY", "no_proxy"})) out.no_proxy = std::string(trim(*v));
  return out;
}

TrustSettings trust_from_env(const EnvLookup& env) {
  TrustSettings out;
  out.ca_file = first_set(env, {"SSL_CERT_FILE"});
  out.ca_dir = first_set(env, {"SSL_CERT_DIR"});
  return out;
}

ClientEnv ClientEnv::from(const EnvLookup& env) { return ClientEnv{proxy_from_env(env), trust_from_env(env)}; }

void Request::set_json(const Json& value) {
  body = to_json_text(value);
  body_ref.reset();
  std::erase_if(headers, [](const auto& h) { return ascii_iequals(h.first, "Content-Type"); });
  headers.emplace_back("Content-Type", "application/json; charset=utf-8");
}

const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

Json Response::json() const {
  auto doc = parse_json(body);
  return doc ? std::move(doc->value) : Json(nullptr);
}

Result<Response> send(const Request& request) { return send(request, ClientEnv::from(process_environment())); }

Result<Response> send(const Request& request, const ClientEnv& env) {
  Response response;
  Transfer t;
  t.cap = request.body_cap;
  t.memory = &response.body;
  SHELL_TRY(perform(request, env, t));
  static_cast<ResponseHead&>(response) = std::move(t.head);
  response.body_over_cap = t.too_large;
  return response;
}

Result<Download> download(const Request& request, int fd, const HeadCheck& on_head, const BytesCheck& on_bytes) {
  return download(request, fd, on_head, on_bytes, ClientEnv::from(process_environment()));
}

Result<Download> download(const Request& request, int fd, const HeadCheck& on_head, const BytesCheck& on_bytes,
                          const ClientEnv& env) {
  Transfer t;
  t.cap = request.body_cap;
  t.fd = fd;
  t.on_head = &on_head;
  t.on_bytes = &on_bytes;
  SHELL_TRY(perform(request, env, t));
  return Download{std::move(t.head), t.received};
}

}  // namespace shell::net
