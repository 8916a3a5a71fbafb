// Fuzzes the cloud proxy's checks on what a page sends. The input's first line is a path header,
// the rest a method header. Every path the rule lets through must stay inside the sync API or
// the user look-up once the service decodes it, and the header-text check must accept exactly
// tab and the visible ASCII characters with space.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/cloud.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

using namespace shell;

[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant violated: %s (%zu bytes)\n", what, text.size());
  std::abort();
}

void check_header_text(std::string_view text) {
  const bool expected =
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
  if (is_header_text(text) != expected) violated("header text", text);
}

void check_path(std::string_view path) {
  if (!cloud_path_allowed(path)) return;
  if (!is_header_text(path)) violated("an allowed path is no header text", path);
  const bool sync = path.starts_with("/api/v1/sync/");
  if (!sync && path != "/api/v1/me" && !path.starts_with("/api/v1/me?")) violated("outside the API", path);
  // Once the service has decoded it, the path keeps its place.
  std::string decoded(path.substr(0, path.find('?')));
  if (auto once = percent_decode(decoded)) decoded = std::move(*once);
  if (decoded.find('\\') != std::string::npos) violated("decodes to a backslash", path);
  const auto names = split_path(decoded).names;
  if (std::find(names.begin(), names.end(), "..") != names.end()) violated("decodes to ..", path);
  if (sync && !decoded.starts_with("/api/v1/sync/")) violated("decodes out of the sync API", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view path = input.substr(0, newline);
  const std::string_view method = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  check_header_text(path);
  check_header_text(method);
  check_path(path);
  return 0;
}
