// Fuzzes the grant rules. The input is newline-separated lines: "f", "d" or "o" followed by a
// path grants it as a file, a folder or an opened file; any other line is a path to ask about.
// Every path seen is checked against the rules a file command relies on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "files/grants.h"

namespace {

using namespace shell;

[[noreturn]] void violated(const char* what, std::string_view path) {
  std::string shown;
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7f) shown += static_cast<char>(c);
    else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  std::fprintf(stderr, "invariant violated: %s: \"%s\"\n", what, shown.c_str());
  std::abort();
}

bool has_dot_dot(std::string_view path) {
  const auto names = split_path(path).names;
  return std::find(names.begin(), names.end(), "..") != names.end();
}

// A file named "<something>.qssheets", the extension in any case.
bool is_sheet_set(std::string_view path) {
  const auto name = path_file_name(path);
  constexpr std::string_view ext = ".qssheets";
  if (!name || name->size() <= ext.size()) return false;
  const std::string_view tail = std::string_view(*name).substr(name->size() - ext.size());
  return std::equal(tail.begin(), tail.end(), ext.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The form every path is compared in.
void check_key(std::string_view path) {
  const auto k = Grants::key(path);
  const bool acceptable = !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
                          !has_dot_dot(path) && !without_trailing_slashes(path).empty();
  if (k.has_value() != acceptable) violated(k ? "key for an unacceptable path" : "no key for a good path", path);
  if (!k) return;
  if (*k != without_trailing_slashes(path)) violated("key is not the path without trailing slashes", path);
  if (k->empty() || k->front() != '/' || k->back() == '/') violated("key has the wrong shape", *k);
  if (Grants::key(*k) != k) violated("key of a key differs", *k);
}

// What allows() must answer, from the granted lists: the path's key is a granted file, a granted
// folder, or lies under one at a component boundary.
bool expected_allowed(const GrantList& list, std::string_view path) {
  const auto k = Grants::key(path);
  if (!k) return false;
  if (std::find(list.files.begin(), list.files.end(), *k) != list.files.end()) return true;
  for (const std::string& d : list.dirs) {
    if (*k == d || k->starts_with(d + "/")) return true;
  }
  return false;
}

void check_lists(const GrantList& list) {
  if (list.files.size() > Grants::kMaxFiles || list.dirs.size() > Grants::kMaxDirs) violated("list too long", "");
  for (const auto* entries : {&list.files, &list.dirs}) {
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string& e = (*entries)[i];
      if (Grants::key(e) != e) violated("granted entry is not a key", e);
      if (std::find(entries->begin() + static_cast<std::ptrdiff_t>(i) + 1, entries->end(), e) != entries->end()) {
        violated("entry granted twice", e);
      }
    }
  }
}

void check_query(const Grants& grants, const GrantList& list, std::string_view path) {
  const bool allowed = grants.allows(path);
  if (allowed != expected_allowed(list, path)) violated(allowed ? "allowed beyond the grants" : "grant ignored", path);
  const auto required = grants.require(path);
  if (required.ok() != allowed) violated("require and allows disagree", path);
  if (required.ok() && *required != path) violated("require changed the path", path);
  if (!required.ok() && page_text(required.failure()) != page_text(not_granted())) {
    violated("unexpected refusal text", page_text(required.failure()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  Grants grants(std::nullopt);
  std::vector<std::string_view> queries;
  for (std::string_view line : lines) {
    const char kind = line.empty() ? '\0' : line.front();
    if (kind != 'f' && kind != 'd' && kind != 'o') {
      queries.push_back(line);
      continue;
    }
    const std::string_view path = line.substr(1);
    check_key(path);
    const std::vector<std::string> dirs_before = grants.snapshot().dirs;
    if (kind == 'f') grants.grant_file(path);
    else if (kind == 'd') grants.grant_dir(path);
    else grants.grant_opened(path);
    // What was just granted is reachable, and stays reachable by its key.
    const auto k = Grants::key(path);
    if (k && !(grants.allows(path) && grants.allows(*k))) violated("fresh grant not allowed", path);
    if (!k && grants.allows(path)) violated("path without a key allowed", path);
    // Only a folder grant, or an opened sheet set's folder, adds a folder.
    const auto parent = path_parent(path);
    const bool sheet_set = kind == 'o' && k && is_sheet_set(path) && parent && Grants::key(*parent);
    if (sheet_set && !grants.allows(*parent)) violated("sheet set opened without its folder", path);
    if (kind != 'd' && !sheet_set && grants.snapshot().dirs != dirs_before) violated("folder granted by a file", path);
  }

  const GrantList list = grants.snapshot();
  check_lists(list);
  for (std::string_view q : queries) {
    check_key(q);
    check_query(grants, list, q);
  }
  // Anything named inside a granted folder is reachable unless it could climb out of it or be cut
  // short by a NUL; a bounded sample keeps each run fast.
  const size_t dirs = std::min<size_t>(list.dirs.size(), 8);
  const size_t names = std::min<size_t>(queries.size(), 32);
  for (size_t i = 0; i < dirs; ++i) {
    for (size_t j = 0; j < names; ++j) {
      const std::string_view x = queries[j];
      const std::string inside = list.dirs[i] + "/" + std::string(x);
      const bool escapes = x.find('\0') != std::string_view::npos || has_dot_dot(x);
      if (grants.allows(inside) == escapes)
        violated(escapes ? "escaping path allowed" : "path inside a folder refused", inside);
      check_query(grants, list, inside);
    }
  }
  return 0;
}
