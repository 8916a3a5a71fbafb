#pragma once
// What the person handed to the page: files opened or saved, folders chosen, files given at
// launch. Every file command asks here before it touches the disk. Kept across runs in
// grants.json in the data directory.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

struct GrantList {
  std::vector<std::string> files;  // newest first, at most 1000
  std::vector<std::string> dirs;   // newest first, at most 100
};

// Where the file commands reach a granted path from. A file the person granted itself is reached
// as they named it, links included: following them is what the person chose. Anything reached
// through a granted folder must stay beneath that folder on the disk, links included.
struct GrantedPath {
  std::string path;                   // as the page named it
  std::optional<std::string> folder;  // the widest granted folder holding it; nothing for a granted file
  std::string below;                  // the path below `folder`; "" for the folder itself
};

// The failure for a path outside what the person granted.
inline Error not_granted() {
  return fail(ErrorKind::NotAllowed, "the app can reach only files you opened or saved, or folders you chose");
}

class Grants {
 public:
  static constexpr size_t kMaxFiles = 1000;
  static constexpr size_t kMaxDirs = 100;
  // The most files one hand-over (a drop, a launch) grants: half the bound, so that a hand-over
  // never pushes out the newest grants the person gave before it.
  static constexpr size_t kMaxBatch = kMaxFiles / 2;
  // The most of grants.json that is read: a store of full lists whose every path has the
  // system's greatest length (4,096 bytes) takes 4.5 MB.
  static constexpr size_t kStoreLimit = 8 << 20;

  // Loads the store; without a store path the grants live in memory only, and so they do when
  // what is at the path is not read (not a regular file, larger than kStoreLimit). Lists longer
  // than their bounds keep their newest entries.
  explicit Grants(std::optional<std::string> store_path);

  // The form in which a path is granted and compared: absolute, no ".." component, no NUL,
  // trailing slashes removed; not "/". Nothing for any other path.
  static std::optional<std::string> key(std::string_view path);

  void grant_file(std::string_view path);
  void grant_dir(std::string_view path);
  // A file, and for a sheet set (".qssheets") also the folder it lies in.
  void grant_opened(std::string_view path);
  // The same for many files at once, saved once: the first kMaxBatch paths that can be granted
  // are, and returned in their order; the rest are not.
  std::vector<std::string> grant_opened(const std::vector<std::string>& paths);

  bool allows(std::string_view path) const;
  // The path itself when allowed, else the not_allowed text.
  Result<std::string> require(std::string_view path) const;
  // Where an allowed path is reached from; the not_allowed text for any other.
  Result<GrantedPath> reach(std::string_view path) const;

  GrantList snapshot() const;

 private:
  void add(std::vector<std::string>& list, size_t bound, std::string_view path);
  // Under the lock; false when the path cannot be granted.
  bool add_locked(std::vector<std::string>& list, size_t bound, std::string_view path);
  bool add_opened_locked(std::string_view path);
  void save() const;  // under the lock

  std::optional<std::string> m_store_path;
  mutable std::mutex m_mutex;
  GrantList m_list;
};

// Reads grants.json; nothing when it does not have the expected shape. Each list keeps at most
// its bound of entries, the first (newest) ones.
std::optional<GrantList> parse_grants(std::string_view text);
std::string grants_json(const GrantList& list);

// The failure of a file-system operation: the system's description, as not found, permission
// denied, or of no particular kind.
Error fs_error(int err);

}  // namespace shell
