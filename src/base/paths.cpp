/*
 * Splits a path into views of its components, from which the parent and the file name are derived.
 * Joining works on the text alone, while the containment test resolves both paths through the file
 * system first.
 */
#include "base/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace shell {

// The names point into the text of `path`, which must outlive them.
PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = !path.empty() && path.front() == '/';
  bool first = true;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    if (!name.empty()) {
      // "./a/./b" gives the names a and b with leading_dot set; in "/./a" the dot just vanishes.
      if (name != ".") parts.names.push_back(name);
      else if (first && !parts.absolute) parts.leading_dot = true;
      first = false;
    }
    i = j + 1;
  }
  return parts;
}

std::optional<std::string> path_parent(std::string_view path) {
  PathParts parts = split_path(path);
  std::string out;
  if (parts.names.empty()) {
    // "/" has no parent; "." has the empty path as its parent.
    if (parts.leading_dot) return std::string();
    return std::nullopt;
  }
  parts.names.pop_back();
  if (parts.absolute) out = "/";
  else if (parts.leading_dot) out = ".";
  for (size_t k = 0; k < parts.names.size(); ++k) {
    // The root already ends in a slash: "/a/b" gives "/a", not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts.names[k];
  }
  return out;
}

std::optional<std::string> path_file_name(std::string_view path) {
  PathParts parts = split_path(path);
  if (parts.names.empty() || parts.names.back() == "..") return std::nullopt;
  return std::string(parts.names.back());
}

std::string path_join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  // An empty `rel` still adds the slash: "a" and "" give "a/".
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

bool is_within(const std::string& inner, const std::string& outer) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  // An empty outer path has no components and would match every inner one.
  if (ec || b.empty()) return false;
  // Whole components are compared, so "/a/bc" is not within "/a/b".
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

}  // namespace shell
