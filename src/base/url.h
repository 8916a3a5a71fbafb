#pragma once
// URLs, read one way wherever the shell decides something by them: which addresses are the
// application's own, which documents may call the shell, which address is the web service's,
// which feed, package and proxy addresses are usable. The reading is GLib's (GUri), made to
// refuse what a browser would read differently.
//
// Only GLib and the standard library: the web process extension compiles this module in too.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// An absolute URL with an authority: "scheme://[userinfo@]host[:port][path][?query][#fragment]".
struct Url {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // as written
  std::string host;                     // as written, never empty; an IPv6 address without brackets
  int port = -1;                        // -1 when the address names none
  std::string path;                     // percent-escapes of unreserved characters decoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Whether the host is `name`: in any case for the web's schemes (http, https, ws, wss, ftp,
  // file), whose hosts browsers lower-case, and exactly for every other scheme, whose hosts they
  // keep as written.
  bool host_is(std::string_view name) const;
  // "host" or "host:port", an IPv6 address in brackets.
  std::string host_and_port() const;
};

// The scheme a text begins with, lower-cased ("HTTPS://x" gives "https"); nothing when it does not
// begin with one (letter, then letters, digits, "+", "-" or ".", then ":"). Looks no further.
std::optional<std::string> url_scheme(std::string_view text);

// Reads an absolute URL with a non-empty host. Nothing for relative references, addresses
// without "//" ("mailto:", "blob:", "https:host"), bad ports or IPv6 literals, and for every
// form that parsers read differently:
// - a space, a control character or a byte outside ASCII anywhere;
// - a backslash before the end of the authority (browsers end a web address's authority there,
//   GUri does not);
// - a host not written plainly: percent-escapes (GUri decodes them), characters other than
//   letters, digits, "-", "." and "_", an IPv6 zone;
// - an empty port ("host:") or one longer than five digits.
std::optional<Url> parse_url(std::string_view text);

// Whether `text` is an address on exactly the origin `origin` ("scheme://host" or
// "scheme://host:port"): the same scheme, host (see Url::host_is) and port, the port as written
// (":443" is not the absence of a port), and no user information. False when either does not
// parse, and when `origin` has user information, a path, a query or a fragment.
bool is_url_of_origin(std::string_view text, std::string_view origin);

// What a blob: address was made from: "blob:https://a.example/1f0c" gives "https://a.example/1f0c".
// Nothing for other addresses.
std::optional<std::string_view> blob_source(std::string_view text);

// A relative reference (a path, a query, a fragment) resolved against `base`, an address
// parse_url reads (RFC 3986, section 5.2): dot segments removed, query and fragment kept, and
// percent-escapes of unreserved characters decoded. Nothing for a reference that names a scheme
// or an authority, which would leave base's origin: "x:", "//host", and the same two slashes
// written with backslashes, as browsers read them against a web address. Nothing too when
// `reference` holds a space, a control character or a byte outside ASCII.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace shell
