#include "base/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/gobject.h"

namespace shell {
namespace {

// GUri's reading closest to a browser's: escapes kept, hosts as written (no IDNA), and the
// relaxed reading, in which a lone "%" stays a character and the last "@" ends the user
// information, as in browsers. What else relaxed parsing forgives (white space, a ";" ending a
// host) is refused before parsing or by the check of the written host after it.
constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);

using UriPtr = GOwned<GUri, g_uri_unref>;

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) { return g_ascii_isxdigit(c) || c == ':' || c == '.'; }

// The schemes browsers treat as the web's own.
bool is_web_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> schemes = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// Whether the authority as written is what GUri made of it: the user information present exactly
// when GUri found one, then the host character for character (GUri decodes escapes in it), a
// name of letters, digits, "-", "." and "_" or an IPv6 address without a zone, then nothing or
// ":" and one to five digits (GUri forgives an empty port).
bool written_plainly(std::string_view authority, const Url& url) {
  const size_t at = authority.rfind('@');
  if ((at != std::string_view::npos) != url.userinfo.has_value()) return false;
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const bool ipv6 = url.host.find(':') != std::string::npos;
  const std::string written = ipv6 ? "[" + url.host + "]" : url.host;
  if (ipv6 ? !std::all_of(url.host.begin(), url.host.end(), is_ipv6_char)
           : !std::all_of(url.host.begin(), url.host.end(), is_name_char)) {
    return false;
  }
  if (!host_port.starts_with(written)) return false;
  std::string_view port = host_port.substr(written.size());
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

}  // namespace

bool Url::host_is(std::string_view name) const {
  if (!is_web_scheme(scheme)) return host == name;
  return host.size() == name.size() && g_ascii_strncasecmp(host.data(), name.data(), host.size()) == 0;
}

std::string Url::host_and_port() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != -1) out += ":" + std::to_string(port);
  return out;
}

std::optional<std::string> url_scheme(std::string_view text) {
  // Not g_uri_peek_scheme: it interns every scheme it sees, and pages choose them.
  const GCharPtr scheme(g_uri_parse_scheme(std::string(text).c_str()));
  if (!scheme) return std::nullopt;
  std::string out(scheme.get());
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return g_ascii_tolower(c); });
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Parsers differ on what they forgive or strip, and no address the shell relies on needs them.
  if (!is_visible_ascii(text)) return std::nullopt;
  const auto scheme = url_scheme(text);
  if (!scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority as a browser reads a web address's, ending at a backslash too: where GUri's
  // reading differs ("https://evil\@host/" is evil's address to a browser and host's to GUri),
  // written_plainly refuses it.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));

  const UriPtr uri(g_uri_parse(std::string(text).c_str(), kFlags, nullptr));
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) return std::nullopt;
  Url url;
  url.scheme = *scheme;
  if (const char* userinfo = g_uri_get_userinfo(uri.get())) url.userinfo = userinfo;
  url.host = host;
  url.port = g_uri_get_port(uri.get());
  url.path = g_uri_get_path(uri.get());
  if (const char* query = g_uri_get_query(uri.get())) url.query = query;
  if (const char* fragment = g_uri_get_fragment(uri.get())) url.fragment = fragment;
  if (!written_plainly(authority, url)) return std::nullopt;
  return url;
}

bool is_url_of_origin(std::string_view text, std::string_view origin) {
  const auto own = parse_url(origin);
  if (!own || own->userinfo || !(own->path.empty() || own->path == "/") || own->query || own->fragment) return false;
  const auto url = parse_url(text);
  return url && !url->userinfo && url->scheme == own->scheme && url->host_is(own->host) && url->port == own->port;
}

std::optional<std::string_view> blob_source(std::string_view text) {
  if (url_scheme(text) != "blob") return std::nullopt;
  return text.substr(5);
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (!is_visible_ascii(reference) || url_scheme(reference) ||
      (reference.size() >= 2 && is_slash(reference[0]) && is_slash(reference[1])) || !parse_url(base)) {
    return std::nullopt;
  }
  const GCharPtr resolved(
      g_uri_resolve_relative(std::string(base).c_str(), std::string(reference).c_str(), kFlags, nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace shell
