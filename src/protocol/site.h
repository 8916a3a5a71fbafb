#pragma once
// The application's own content: the private scheme's answers and the URL form of the
// application's pages. Which addresses count as the application's own is navigation.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host.h"
#include "base/result.h"

namespace shell {

class Site {
 public:
  // Header entries that are not valid HTTP fields cannot be sent and are left out here.
  Site(std::string root, const HeaderList& configured_headers);

  const std::string& root() const { return m_root; }
  const HeaderList& headers() const { return m_headers; }

  // Maps a request path to an existing regular file under the root.
  std::optional<std::string> resolve(std::string_view request_path) const;

  // Answers one request; runs on a worker thread.
  SchemeResponse respond(const SchemeRequest& request) const;

  // Opens the whole file a request path names, for the media player, by the same rules as
  // respond: 200 with the file, or the status respond would give (404, 500) and none. The
  // built-in sign-in page is no media file: 404. Runs on any thread.
  MediaFile open(std::string_view request_path) const;

 private:
  std::string m_root;
  HeaderList m_headers;
};

// What a Range header selects of a representation of `size` bytes. Only one range is served:
// a header that is not a valid byte-range set, names another unit, or asks for several ranges
// gets the whole representation, as HTTP lets a server do.
struct RangeChoice {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;   // Part only
  std::uint64_t length = 0;  // Part only, never 0
  bool operator==(const RangeChoice&) const = default;
};
RangeChoice choose_range(std::string_view header, std::uint64_t size);

// Answers up to this size are read whole on the worker; larger ones are streamed from the file.
inline constexpr std::uint64_t kInlineBodyLimit = 64 * 1024;

// The Content-Type for a file name, from its extension.
std::string_view content_type_for(std::string_view file_name);

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// The origin of the application's pages: "tessarin://localhost".
std::string app_origin();

// "tessarin://localhost/" with `relative` resolved against it as a relative URL reference.
// Fails for references that name a scheme or a host, and for spaces, control characters and
// bytes outside ASCII.
Result<std::string> app_url(std::string_view relative);

}  // namespace shell
