#pragma once
// Rules of the command transport that both ends apply: the shell, and the web process extension
// (which links nothing of the shell: it compiles in the URL module, base/url.cpp, alone).

#include <cstddef>
#include <string_view>

#include "base/url.h"

namespace shell {

// The largest JSON argument a call may carry. Raw bytes are not limited here.
inline constexpr std::size_t kMaxJsonArgument = 32u << 20;
inline constexpr std::string_view kJsonArgumentTooLarge = "the argument is larger than 32 MiB";

// Which documents are the application's own: those of its origin ("tessarin://localhost"), and
// blob: documents such a page made, whose origin is the same. Only they get the command
// transport and the bridge, and only their calls are answered. The origin must be the whole
// authority: "tessarin://localhost.evil/", "tessarin://localhost:1/" and
// "tessarin://localhost@evil/" belong to other origins.
inline bool is_own_document(std::string_view uri, std::string_view origin) {
  return is_url_of_origin(blob_source(uri).value_or(uri), origin);
}

}  // namespace shell
