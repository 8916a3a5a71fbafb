// The URL toolkit on hostile forms: every row says what each of its functions makes of one text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/url.h"

namespace shell {
namespace {

constexpr std::string_view kAppOrigin = "tessarin://localhost";
constexpr std::string_view kServiceOrigin = "https://sync.tessarin.example";
constexpr std::string_view kOwnHost = "tessarin.localhost";

struct Row {
  std::string text;
  std::optional<std::string> scheme;    // url_scheme
  std::optional<std::string> parsed;    // parse_url: "[userinfo@]host[:port]", nothing when refused
  bool own_host;                        // parse_url, then host_is(kOwnHost)
  bool app_origin;                      // is_url_of_origin(text, kAppOrigin)
  bool service_origin;                  // is_url_of_origin(text, kServiceOrigin)
  std::optional<std::string> blob;      // blob_source
  std::optional<std::string> resolved;  // resolve_url(kAppOrigin + "/", text)
};

// Control characters shown as \xNN, so that a failing row can be told apart.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f) {
      out += c;
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

TEST(UrlToolkit, HostileForms) {
  const std::optional<std::string> no;
  const std::vector<Row> rows = {
      // User information: the host is what follows the last "@" of the authority.
      {"https://tessarin.localhost@evil/", "https", "tessarin.localhost@evil", false, false, false, no, no},
      {"https://evil@tessarin.localhost/", "https", "evil@tessarin.localhost", true, false, false, no, no},
      {"http://a@b@tessarin.localhost/", "http", "a@b@tessarin.localhost", true, false, false, no, no},
      {"tessarin://localhost@evil/", "tessarin", "localhost@evil", false, false, false, no, no},
      {"tessarin://user@localhost/", "tessarin", "user@localhost", false, false, false, no, no},
      {"https://user@sync.tessarin.example/device", "https", "user@sync.tessarin.example", false, false, false, no, no},
      // The authority ends at "/", "?" or "#".
      {"http://evil.example#@tessarin.localhost/", "http", "evil.example", false, false, false, no, no},
      {"http://evil.example?@tessarin.localhost/", "http", "evil.example", false, false, false, no, no},
      {"https://tessarin.localhost.evil.example/", "https", "tessarin.localhost.evil.example", false, false, false, no,
       no},
      {"https://tessarin.localhost./", "https", "tessarin.localhost.", false, false, false, no, no},
      // Ports: as written, and only one to five digits.
      {"https://tessarin.localhost:8080/", "https", "tessarin.localhost:8080", true, false, false, no, no},
      {"tessarin://localhost:8000/", "tessarin", "localhost:8000", false, false, false, no, no},
      {"https://sync.tessarin.example:443/device", "https", "sync.tessarin.example:443", false, false, false, no, no},
      {"https://sync.tessarin.example:/device", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example:000443/", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example:65536/", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example:44x/", "https", no, false, false, false, no, no},
      {"http://host;evil/", "http", no, false, false, false, no, no},
      // Case: schemes never matter, hosts only for the web's schemes.
      {"HTTPS://TESSARIN.LOCALHOST/", "https", "TESSARIN.LOCALHOST", true, false, false, no, no},
      {"HTTPS://SYNC.TESSARIN.EXAMPLE/device", "https", "SYNC.TESSARIN.EXAMPLE", false, false, true, no, no},
      {"TESSARIN://localhost/", "tessarin", "localhost", false, true, false, no, no},
      {"tessarin://LOCALHOST/", "tessarin", "LOCALHOST", false, false, false, no, no},
      // Percent-escapes in a host, which GUri would decode.
      {"https://tessarin%2elocalhost/", "https", no, false, false, false, no, no},
      {"https://%74essarin.localhost/", "https", no, false, false, false, no, no},
      {"https://evil%40tessarin.localhost/", "https", no, false, false, false, no, no},
      {"https://sync%2Etessarin.example/device", "https", no, false, false, false, no, no},
      // Backslashes: browsers end the authority there, GUri does not.
      {"https://evil\\@tessarin.localhost", "https", no, false, false, false, no, no},
      {"https://tessarin.localhost\\@evil/", "https", no, false, false, false, no, no},
      {"https://tessarin.localhost\\@tessarin.localhost/", "https", no, false, false, false, no, no},
      {"https:\\\\evil", "https", no, false, false, false, no, no},
      {"https://tessarin.localhost/a\\b", "https", "tessarin.localhost", true, false, false, no, no},
      // Control characters, spaces and bytes outside ASCII, anywhere.
      {"https://tessarin.local\nhost/", "https", no, false, false, false, no, no},
      {" https://tessarin.localhost/", no, no, false, false, false, no, no},
      {"https://sync.tessarin.example/device?code=A B", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example/device?code=A\r\nB", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example/device\x7f", "https", no, false, false, false, no, no},
      {"https://sync.tessarin.example/\xc2\x85", "https", no, false, false, false, no, no},
      {std::string("https://sync.tessarin.example/\0x", 32), "https", no, false, false, false, no, no},
      {"https://t\xc3\xa9ssarin.localhost/", "https", no, false, false, false, no, no},
      // IPv6 literals: brackets, hexadecimal digits, no zone.
      {"https://[::1]:443/", "https", "[::1]:443", false, false, false, no, no},
      {"https://[::1", "https", no, false, false, false, no, no},
      {"https://[fe80::1%25eth0]/", "https", no, false, false, false, no, no},
      {"https://[v1.x]/", "https", no, false, false, false, no, no},
      // blob: names the address it was made from, one level deep.
      {"blob:tessarin://localhost/5b1c", "blob", no, false, false, false, "tessarin://localhost/5b1c", no},
      {"blob:https://tessarin.localhost/5b1c", "blob", no, false, false, false, "https://tessarin.localhost/5b1c", no},
      {"BLOB:tessarin://localhost/5b1c", "blob", no, false, false, false, "tessarin://localhost/5b1c", no},
      {"blob:blob:tessarin://localhost/5b1c", "blob", no, false, false, false, "blob:tessarin://localhost/5b1c", no},
      // No "//", no host.
      {"https:tessarin.localhost/", "https", no, false, false, false, no, no},
      {"https:/tessarin.localhost/", "https", no, false, false, false, no, no},
      {"tessarin:localhost", "tessarin", no, false, false, false, no, no},
      {"https:///x", "https", no, false, false, false, no, no},
      {"https://:80/", "https", no, false, false, false, no, no},
      {"https://user@/", "https", no, false, false, false, no, no},
      {"https://", "https", no, false, false, false, no, no},
      {"data:text/html,<p>", "data", no, false, false, false, no, no},
      {"javascript:alert(1)", "javascript", no, false, false, false, no, no},
      // The origins themselves and what lies below them; a lone "%" is kept, as browsers do.
      {"tessarin://localhost", "tessarin", "localhost", false, true, false, no, no},
      {"tessarin://localhost/index.html?q#f", "tessarin", "localhost", false, true, false, no, no},
      {"https://sync.tessarin.example/device?code=100%", "https", "sync.tessarin.example", false, false, true, no, no},
      // Relative references: only those that stay on the base's origin resolve.
      {"//evil.example/x", no, no, false, false, false, no, no},
      {"\\\\evil.example/x", no, no, false, false, false, no, no},
      {"/\\evil.example/x", no, no, false, false, false, no, no},
      {"../../etc/passwd", no, no, false, false, false, no, "tessarin://localhost/etc/passwd"},
      {"a/%2e%2e/b/%41?q=a/../b#f/../g", no, no, false, false, false, no, "tessarin://localhost/b/A?q=a/../b#f/../g"},
      {"100%", no, no, false, false, false, no, "tessarin://localhost/100%"},
      {"", no, no, false, false, false, no, "tessarin://localhost/"},
      {"a b", no, no, false, false, false, no, no},
  };
  const std::string base = std::string(kAppOrigin) + "/";
  for (const Row& row : rows) {
    SCOPED_TRACE(printable(row.text));
    EXPECT_EQ(url_scheme(row.text), row.scheme);
    const auto url = parse_url(row.text);
    EXPECT_EQ(url ? std::optional((url->userinfo ? *url->userinfo + "@" : "") + url->host_and_port()) : no, row.parsed);
    EXPECT_EQ(url && url->host_is(kOwnHost), row.own_host);
    EXPECT_EQ(is_url_of_origin(row.text, kAppOrigin), row.app_origin);
    EXPECT_EQ(is_url_of_origin(row.text, kServiceOrigin), row.service_origin);
    const auto blob = blob_source(row.text);
    EXPECT_EQ(blob ? std::optional<std::string>(*blob) : no, row.blob);
    EXPECT_EQ(resolve_url(base, row.text), row.resolved);
  }
  // An origin is a bare "scheme://host[:port]"; a base must be an address parse_url reads.
  for (const char* origin : {"tessarin://localhost/index.html", "tessarin://user@localhost", "tessarin://localhost?q",
                             "tessarin:localhost", ""}) {
    EXPECT_FALSE(is_url_of_origin("tessarin://localhost/index.html", origin)) << origin;
  }
  EXPECT_TRUE(is_url_of_origin("tessarin://localhost/index.html", "tessarin://localhost/"));
  EXPECT_EQ(resolve_url("tessarin://localhost@evil/", "x"), "tessarin://localhost@evil/x");
  EXPECT_EQ(resolve_url("https://evil\\@tessarin.localhost/", "x"), no);
  EXPECT_EQ(resolve_url("index.html", "x"), no);
}

}  // namespace
}  // namespace shell
