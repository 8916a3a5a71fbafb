#pragma once
// Rules of the command transport that both ends apply: the shell, and the web process extension
// (which links nothing of the shell, hence header-only).

#include <cstddef>
#include <string_view>

namespace shell {

// The largest JSON argument a call may carry. Raw bytes are not limited here.
inline constexpr std::size_t kMaxJsonArgument = 32u << 20;
inline constexpr std::string_view kJsonArgumentTooLarge = "the argument is larger than 32 MiB";

// Which documents are the application's own: those of its origin ("tessarin://localhost"), and
// blob: documents such a page made, whose origin is the same. Only they get the command
// transport and the bridge, and only their calls are answered.
inline bool is_own_document(std::string_view uri, std::string_view origin) {
  if (origin.empty()) return false;
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  if (!uri.starts_with(origin)) return false;
  // The origin must end where the URL's authority does: "tessarin://localhost.evil/",
  // "tessarin://localhost:1/" and "tessarin://localhost@evil/" belong to other origins.
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace shell
