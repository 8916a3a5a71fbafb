#pragma once
// The update feed: its address with the placeholders filled in, and its answer read into the
// one release it offers.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/version.h"

namespace shell {

// What the feed is told about the running program, and what decides which package fits it.
struct FeedTarget {
  std::string os = "linux";
  std::string arch;     // "x86_64", "aarch64"...
  std::string bundle;   // "appimage", "deb", "rpm" or "unknown"
  std::string version;  // the running version
};

// The processor architecture this program was built for, in the feed's spelling.
std::string_view build_arch();

// Whether the text is an absolute URL with a host that the HTTP client can use (parse_url).
bool is_valid_url(std::string_view text);
// The same, also requiring the scheme "https" or "http" (a package location).
bool is_web_url(std::string_view text);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, written plainly or
// with their braces percent-encoded (%7B%7B ... %7D%7D).
std::string fill_placeholders(std::string_view endpoint, const FeedTarget& target);

// RFC 3339 date-time: 2024-05-01T12:30:00Z, with optional fractions and a numeric offset.
bool is_rfc3339(std::string_view text);

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the Minisign signature file
};

// Reads a feed answer (a JSON object). Nothing when it offers no version newer than the
// target's; an error text when the answer is malformed or has no package for this platform.
Result<std::optional<Release>> read_release(std::string_view body, const FeedTarget& target);

}  // namespace shell
