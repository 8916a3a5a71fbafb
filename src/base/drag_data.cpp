/*
 * Reads what a drag offers: splits its address list into trimmed entries and looks for known marks
 * among its target names.
 */
#include "base/drag_data.h"

#include <algorithm>
#include <array>

namespace shell {

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> uris;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // Cuts after one character, so CRLF leaves an empty line that is skipped below: "a\r\nb" gives
    // "a", "" and "b".
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    uris.emplace_back(line);
  }
  return uris;
}

std::optional<std::string_view> web_page_mark(const std::vector<std::string>& targets) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "chromium/x-renderer-taint", "org.webkitgtk.WebKit.custom-pasteboard-data", "text/_moz_htmlcontext",
      "text/_moz_htmlinfo",        "application/x-moz-custom-clipdata",
  };
  for (const std::string_view mark : kMarks) {
    // The order of kMarks decides between several matches, and the view returned points to static
    // text, not into `targets`.
    if (std::find(targets.begin(), targets.end(), mark) != targets.end()) return mark;
  }
  return std::nullopt;
}

}  // namespace shell
