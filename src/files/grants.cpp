#include "files/grants.h"

#include <algorithm>
#include <cerrno>

#include "base/blob.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/write_atomic.h"

namespace shell {

std::optional<GrantList> parse_grants(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  if (doc->has_duplicate("", "files") || doc->has_duplicate("", "dirs")) return std::nullopt;
  GrantList list;
  struct Member {
    const char* name;
    std::vector<std::string>* target;
    size_t bound;
  };
  for (const Member& m :
       {Member{"files", &list.files, Grants::kMaxFiles}, Member{"dirs", &list.dirs, Grants::kMaxDirs}}) {
    auto it = doc->value.find(m.name);
    if (it == doc->value.end() || !it->is_array()) return std::nullopt;
    // A list longer than its bound (edited by hand, or by another program) keeps its newest
    // entries, as an addition would leave it: what lies past them is never granted.
    m.target->reserve(std::min(it->size(), m.bound));
    for (const Json& entry : *it) {
      if (!entry.is_string()) return std::nullopt;
      if (m.target->size() < m.bound) m.target->push_back(entry.get<std::string>());
    }
  }
  return list;
}

std::string grants_json(const GrantList& list) {
  Json out = Json::object();
  out["files"] = list.files;
  out["dirs"] = list.dirs;
  return to_json_text(out);
}

Error fs_error(int err) {
  if (err == ENOENT) return fail(ErrorKind::NotFound, errno_text(err));
  if (err == EACCES || err == EPERM) return fail(ErrorKind::PermissionDenied, errno_text(err));
  return fail(errno_text(err));
}

Grants::Grants(std::optional<std::string> store_path) : m_store_path(std::move(store_path)) {
  if (!m_store_path) return;
  const auto text = load_state_file(*m_store_path, kStoreLimit);
  // Something at the store's place that is not read stays as it is: the grants of this run live
  // in memory only.
  if (!text) m_store_path.reset();
  if (!text || !*text) return;
  if (auto list = parse_grants(**text)) m_list = std::move(*list);
}

std::optional<std::string> Grants::key(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The system sees a path only up to its first NUL: "/granted/..\0" would pass the component
  // check below and still name the folder above the granted one.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const PathParts parts = split_path(path);
  if (std::find(parts.names.begin(), parts.names.end(), "..") != parts.names.end()) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

bool Grants::add_locked(std::vector<std::string>& list, size_t bound, std::string_view path) {
  auto k = key(path);
  if (!k) return false;
  list.erase(std::remove(list.begin(), list.end(), *k), list.end());
  list.insert(list.begin(), std::move(*k));
  if (list.size() > bound) list.resize(bound);
  return true;
}

void Grants::add(std::vector<std::string>& list, size_t bound, std::string_view path) {
  std::lock_guard lock(m_mutex);
  if (add_locked(list, bound, path)) save();
}

void Grants::grant_file(std::string_view path) { add(m_list.files, kMaxFiles, path); }

void Grants::grant_dir(std::string_view path) { add(m_list.dirs, kMaxDirs, path); }

bool Grants::add_opened_locked(std::string_view path) {
  // A path that cannot be granted grants nothing, its folder included.
  if (!add_locked(m_list.files, kMaxFiles, path)) return false;
  auto name = path_file_name(path);
  const size_t dot = name ? name->rfind('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || !ascii_iequals(std::string_view(*name).substr(dot + 1), "qssheets")) {
    return true;
  }
  if (auto parent = path_parent(path); parent && !parent->empty()) (void)add_locked(m_list.dirs, kMaxDirs, *parent);
  return true;
}

void Grants::grant_opened(std::string_view path) {
  std::lock_guard lock(m_mutex);
  if (add_opened_locked(path)) save();
}

// Files handed over together (many launched at once) cost one save, not one each: a save waits
// for the disk, and launches are granted on the thread that runs every window.
std::vector<std::string> Grants::grant_opened(const std::vector<std::string>& paths) {
  std::vector<std::string> granted;
  std::lock_guard lock(m_mutex);
  for (const std::string& path : paths) {
    if (granted.size() == kMaxBatch) break;
    if (add_opened_locked(path)) granted.push_back(path);
  }
  if (!granted.empty()) save();
  return granted;
}

bool Grants::allows(std::string_view path) const {
  auto k = key(path);
  if (!k) return false;
  std::lock_guard lock(m_mutex);
  if (std::find(m_list.files.begin(), m_list.files.end(), *k) != m_list.files.end()) return true;
  return std::any_of(m_list.dirs.begin(), m_list.dirs.end(), [&](const std::string& d) {
    return *k == d || (k->size() > d.size() && k->starts_with(d) && (*k)[d.size()] == '/');
  });
}

Result<std::string> Grants::require(std::string_view path) const {
  if (!allows(path)) return not_granted();
  return std::string(path);
}

Result<GrantedPath> Grants::reach(std::string_view path) const {
  auto k = key(path);
  if (!k) return not_granted();
  GrantedPath out{std::string(path), std::nullopt, {}};
  std::lock_guard lock(m_mutex);
  if (std::find(m_list.files.begin(), m_list.files.end(), *k) != m_list.files.end()) return out;
  // Of nested granted folders the widest one decides: a link that stays within it stays within
  // what the person granted.
  for (const std::string& d : m_list.dirs) {
    const bool inside = *k == d || (k->size() > d.size() && k->starts_with(d) && (*k)[d.size()] == '/');
    if (inside && (!out.folder || d.size() < out.folder->size())) out.folder = d;
  }
  if (!out.folder) return not_granted();
  out.below = k->substr(std::min(k->size(), out.folder->size() + 1));
  return out;
}

GrantList Grants::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_list;
}

void Grants::save() const {
  if (!m_store_path) return;
  // Written atomically: a crash while saving must not lose every grant the person gave.
  // Failures are ignored; the grants still hold for this run.
  (void)save_file(*m_store_path, grants_json(m_list));
}

}  // namespace shell
