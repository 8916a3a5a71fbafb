#pragma once
// Lexical path handling on UTF-8 texts, the way a Unix path splits into components: a leading
// "/" is the root, empty components (from "//") vanish, and "." vanishes except as the first
// component. Nothing here touches the file system, but is_within at the end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PathParts {
  bool absolute = false;
  bool leading_dot = false;  // the path starts with a "." component
  std::vector<std::string_view> names;
};

PathParts split_path(std::string_view path);

// The path without its last component; nothing for "/", "" and other paths without one.
// "a" gives "" (the working directory).
std::optional<std::string> path_parent(std::string_view path);

// The last component when it is an ordinary name (not "..", not the root).
std::optional<std::string> path_file_name(std::string_view path);

// Joins a relative path onto a base the way appending components does; an absolute `rel`
// replaces the base.
std::string path_join(std::string_view base, std::string_view rel);

// Whether `inner` is `outer` or lies beneath it, once both are made absolute with their links and
// dot components resolved (as far as they exist). False when either cannot be resolved.
bool is_within(const std::string& inner, const std::string& outer);

}  // namespace shell
