#pragma once
// Opening paths beneath a folder the person granted, on file descriptors: symbolic links are
// followed only while they stay beneath that folder, and nothing can swap a component for a link
// between the check and the use, since there is no separate check.

#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace shell {

// How many symbolic links one resolution may follow, as the kernel allows.
inline constexpr int kMaxLinks = 40;

// Opens `below` (relative; "" or "." is the folder itself) beneath the folder `dir`, which the
// person knows as the absolute path `dir_path`, with the open(2) `flags`. Fails with the errno
// value: EXDEV when the path or a link on it leads out of the folder, ELOOP for too many links. An absolute link stays
// beneath when it names the folder by `dir_path` or by its real path.
//
// The kernel resolves this by itself (openat2 with RESOLVE_BENEATH), refusing every absolute
// link. When it refuses, or cannot resolve at all (kernels before 5.6, sandboxes that filter
// the call), the components are walked one by one without following links, reading each link
// and walking its text, with absolute links that point inside mapped back beneath the folder.
Result<UniqueFd, Errno> open_beneath(int dir, std::string_view dir_path, std::string_view below, int flags);

// An absolute link's text as a path below the folder `dir` (known as `dir_path`), when it names
// the folder or a path in it; nothing when it points elsewhere.
std::optional<std::string> absolute_link_below(int dir, std::string_view dir_path, std::string_view target);

// The component walk alone. Exposed so that tests can check it against the kernel's resolution.
Result<UniqueFd, Errno> walk_beneath(int dir, std::string_view dir_path, std::string_view below, int flags);

}  // namespace shell
