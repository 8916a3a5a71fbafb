// Which proxy the HTTP client takes from the environment, and which addresses it accepts.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/http.h"

namespace shell::net {

// Feeds literal tables to the HTTP client's parsing and settings functions and compares what comes
// back, with no network and without touching the process's real environment. The environment tests
// wrap a map in a lookup function and pass that to proxy_from_env and trust_from_env, so no case
// depends on another. The response test instead carries one head through successive read_head_line
// calls, where the order of lines matters. PrintTo sits in the namespace of ProxySettings, outside
// the unnamed one, because GoogleTest finds it by argument-dependent lookup when a comparison
// fails.
void PrintTo(const ProxySettings& s, std::ostream* out) {
  *out << "proxy " << s.proxy.value_or("(none)") << ", no_proxy \"" << s.no_proxy << "\"";
}

namespace {

EnvLookup env_of(const std::map<std::string, std::string>& vars) {
  // The map is captured by copy because callers pass temporaries, as in env_of({}), which are gone
  // before the lookup is used.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // Unset gives nullopt while a variable set to "" gives an empty string, so the tests can tell
    // the two apart.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> proxy;
  // Expected even when no proxy is found, and empty when neither spelling holds a value.
  std::string no_proxy;
};

TEST(ProxyFromEnv, FirstUsableInTheOrderAllHttpsHttpUpperThenLower) {
  const ProxyCase cases[] = {
      {"nothing set", {}, std::nullopt, ""},
      {"HTTPS_PROXY alone", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", ""},
      {"ALL_PROXY before HTTPS_PROXY",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:2"}},
       "http://all:1",
       ""},
      {"all_proxy before HTTPS_PROXY",
       {{"all_proxy", "http://all:1"}, {"HTTPS_PROXY", "http://s:2"}},
       "http://all:1",
       ""},
      {"ALL_PROXY before all_proxy",
       {{"ALL_PROXY", "http://upper:1"}, {"all_proxy", "http://lower:2"}},
       "http://upper:1",
       ""},
      {"HTTPS_PROXY before https_proxy",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1",
       ""},
      {"https_proxy before HTTP_PROXY",
       {{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://h:2"}},
       "http://s:1",
       ""},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       "http://upper:1",
       ""},
      {"http_proxy alone", {{"http_proxy", "http://h:8080"}}, "http://h:8080", ""},
      {"an empty value is skipped", {{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1", ""},
      {"an unusable value is skipped", {{"ALL_PROXY", "ftp://f:21"}, {"https_proxy", "http://s:1"}}, "http://s:1", ""},
      {"a path makes it unusable", {{"HTTPS_PROXY", "http://p:1/x"}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1", ""},
      {"nothing usable", {{"ALL_PROXY", "not a proxy"}, {"HTTPS_PROXY", "socks9://p:1"}}, std::nullopt, ""},
      {"no scheme means http", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128", ""},
      {"socks", {{"ALL_PROXY", "socks5h://127.0.0.1:1080"}}, "socks5h://127.0.0.1:1080", ""},
      {"NO_PROXY", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "localhost,.corp"}}, "http://p:1", "localhost,.corp"},
      {"NO_PROXY before no_proxy", {{"NO_PROXY", "upper"}, {"no_proxy", "lower"}}, std::nullopt, "upper"},
      {"no_proxy alone", {{"no_proxy", "*"}}, std::nullopt, "*"},
      {"an empty NO_PROXY gives way", {{"NO_PROXY", ""}, {"no_proxy", "lower"}}, std::nullopt, "lower"},
  };
  for (const auto& c : cases) {
    // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
    // comma.
    EXPECT_EQ(proxy_from_env(env_of(c.env)), (ProxySettings{c.proxy, c.no_proxy})) << c.name;
  }
}

TEST(UsableProxy, AcceptsPlainProxyAddressesOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/", "http://proxy:3128"},
      {"  http://proxy:3128\n", "http://proxy:3128"},
      {"HTTP://Proxy:1", "http://Proxy:1"},
      {"https://proxy", "https://proxy"},
      {"socks4a://p:9", "socks4a://p:9"},
      {"http://user:pa:ss@proxy:8080", "http://user:pa:ss@proxy:8080"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"10.0.0.1:80", "http://10.0.0.1:80"},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80", std::nullopt},
      {"http://proxy:", std::nullopt},
      {"http://proxy:0", std::nullopt},
      {"http://proxy:65536", std::nullopt},
      {"http://proxy:80x", std::nullopt},
      {"http://proxy/path", std::nullopt},
      {"http://proxy?x", std::nullopt},
      {"http://pro xy:1", std::nullopt},
      {"http://pröxy:1", std::nullopt},
      {"ftp://proxy:21", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(usable_proxy(value), expected) << value;
}

TEST(TrustFromEnv, SslCertFileAndDirWhenSet) {
  EXPECT_EQ(trust_from_env(env_of({})).ca_file, std::nullopt);
  const auto t = trust_from_env(env_of({{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/a:/b"}}));
  EXPECT_EQ(t.ca_file, "/ca.pem");
  // The directory list is handed on whole, not split at the colon.
  EXPECT_EQ(t.ca_dir, "/a:/b");
  // Set but empty counts as unset.
  EXPECT_EQ(trust_from_env(env_of({{"SSL_CERT_FILE", ""}})).ca_file, std::nullopt);
}

TEST(HttpClient, FixedSettings) {
  EXPECT_EQ(user_agent(), "Tessarin-desktop/0.4.0");
  EXPECT_EQ(request_time_limit, std::chrono::seconds(60));
  // 10 * 1024 * 1024 bytes, that is 10 MiB.
  EXPECT_EQ(json_body_cap, 10485760u);
  Request r;
  // Spelled in lower case so that the check below shows set_json replacing a header whatever its
  // case, not adding a second one.
  r.headers.emplace_back("content-type", "text/plain");
  // "b" comes before "a" to show that the payload keeps insertion order, and the null member is
  // written out, not dropped.
  r.set_json(Json{{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(r.payload(), R"({"b":1,"a":null})");
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
}

// An answer's head as libcurl hands it over, line by line: what each form of line comes to.
TEST(HttpClient, ReadsAnAnswersHeadLineByLine) {
  struct Case {
    std::vector<std::string> lines;
    // 0 where the status is not exactly three digits, as with "2x0", "+20" or "20".
    int status;
    HeaderList headers;
  };
  // The row with a NUL gives its length, 30, because a string built from the bare literal would
  // stop at the NUL.
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Type:  text/plain \t\r\n", "\r\n"}, 200, {{"Content-Type", "text/plain"}}},
      // Each answer's head replaces the one before it: interim answers and redirects.
      {{"HTTP/1.1 100 Continue\r\n", "X-A: 1\r\n", "\r\n", "HTTP/2 302\r\n", "Location: /b\r\n"},
       302,
       {{"Location", "/b"}}},
      // Folded lines continue the header before them; before the first one they are passed over.
      {{"HTTP/1.1 200 OK\r\n", "  stray\r\n", "X-A:\r\n", "\tone\r\n", " two\r\n"}, 200, {{"X-A", "one two"}}},
      // A name that is not a token is no header, so that it cannot pass for another.
      {{"HTTP/1.1 200 OK\r\n", "Content-Length : 5\r\n", "X\rContent-Length: 5\r\n", ": x\r\n", "none\r\n"}, 200, {}},
      // A line end or NUL inside a value becomes a space.
      {{"HTTP/1.1 200 OK\r\n", std::string("Location: /a\rSet-Cookie: x\0y\r\n", 30)},
       200,
       {{"Location", "/a Set-Cookie: x y"}}},
      {{"HTTP/1.1 2x0\r\n"}, 0, {}},
      {{"HTTP/1.1 +20 OK\r\n"}, 0, {}},
      {{"HTTP/1.1 -20 OK\r\n"}, 0, {}},
      {{"HTTP/1.1 20\r\n"}, 0, {}},
  };
  for (const Case& c : cases) {
    // Names the case by its second line where there is one, since the first is often the same
    // status line.
    SCOPED_TRACE(c.lines.size() > 1 ? c.lines[1] : c.lines[0]);
    // Declared per case but kept across its lines: a folded line extends the header stored before
    // it, and a new status line discards the headers gathered so far.
    ResponseHead head;
    bool ended = false;
    for (const std::string& line : c.lines) read_head_line(head, ended, line);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers, c.headers);
  }
}

}  // namespace
}  // namespace shell::net
