#pragma once
// Rules of the command transport that both ends apply: the shell, and the web process extension
// (which links nothing of the shell: it compiles in the URL module, base/url.cpp, alone).

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"

namespace shell {

// The largest JSON argument a call may carry. Raw bytes are not limited here.
inline constexpr std::size_t kMaxJsonArgument = 32u << 20;
inline constexpr std::string_view kJsonArgumentTooLarge = "the argument is larger than 32 MiB";

// The most bytes one answer may hand to a page: the engine's largest ArrayBuffer (4 GiB in
// JavaScriptCore; it ends the web process when asked for a larger one).
inline constexpr std::uint64_t kMaxPageBytes = std::uint64_t{4} << 30;
inline constexpr std::string_view kPageBytesTooLarge = "larger than 4 GiB, the most a page's buffer can hold";

// How many calls one page may have under way at once; a call past it is refused at once with
// kTooManyCalls. Each may hold a descriptor in the shell until it is answered (the memory file of
// its bytes), so the bound follows the descriptors the process may have: an eighth of them, at
// least 64 and at most 4,096.
inline std::size_t max_calls_under_way() {
  static const std::size_t cap = [] {
    rlimit limit{};
    const rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return static_cast<std::size_t>(std::clamp<rlim_t>(files / 8, 64, 4096));
  }();
  return cap;
}
inline constexpr std::string_view kTooManyCalls = "too many calls under way";

// The texts a call fails with where either end may refuse it.
inline std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
inline std::string invalid_args(std::string_view command, std::string_view why) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(why);
}
inline constexpr std::string_view kUnreadableAnswer = "the shell's answer could not be read";

// A call from a document that may not call the shell (not the application's own), or from a
// window that takes no calls.
inline constexpr std::string_view kCallRefused = "the shell refused the call: this window has no access to commands";

// Which documents are the application's own: those of its origin ("tessarin://localhost"), and
// blob: documents such a page made, whose origin is the same. Only they get the command
// transport and the bridge, and only their calls are answered. The origin must be the whole
// authority: "tessarin://localhost.evil/", "tessarin://localhost:1/" and
// "tessarin://localhost@evil/" belong to other origins.
inline bool is_own_document(std::string_view uri, std::string_view origin) {
  return is_url_of_origin(blob_source(uri).value_or(uri), origin);
}

// is_own_document for the documents of one page, as they follow each other: the answer for the
// last address is kept until the address changes, since every call of the page asks it and the
// address seldom changes. The origin is the same for every question.
class OwnDocumentCheck {
 public:
  bool operator()(std::string_view uri, std::string_view origin) {
    if (!m_known || uri != m_uri) {
      m_uri.assign(uri);
      m_own = is_own_document(uri, origin);
      m_known = true;
    }
    return m_own;
  }

 private:
  std::string m_uri;
  bool m_own = false;
  bool m_known = false;
};

}  // namespace shell
