#include "files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

// The components of a relative path, "." and empty ones dropped; ".." kept.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    if (!name.empty() && name != ".") out.emplace_back(name);
    i = j + 1;
  }
  return out;
}

// A link's text, when `name` in `dir` is a link; nothing with errno EINVAL when it is not.
bool read_link(int dir, const std::string& name, std::string& target) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// The spellings under which an absolute link may name the folder: the person's, and the real
// path the kernel knows the folder descriptor by.
std::vector<std::string> folder_spellings(int dir, std::string_view dir_path) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.starts_with("/") && p != "/") out.emplace_back(p);
  };
  add(dir_path);
  std::string target;
  if (read_link(AT_FDCWD, "/proc/self/fd/" + std::to_string(dir), target)) add(target);
  return out;
}

// An absolute link's text as a path below the folder; nothing when it points elsewhere.
std::optional<std::string_view> below_folder(std::string_view target, const std::vector<std::string>& spellings) {
  for (const std::string& root : spellings) {
    if (target == root) return std::string_view();
    if (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/') {
      return target.substr(root.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<UniqueFd, Errno> walk_beneath(int dir, std::string_view dir_path, std::string_view below, int flags) {
  std::deque<std::string> todo = components(below);
  // The folders walked into; the last one is where the walk stands. Going up past the first one
  // would leave the granted folder.
  std::vector<UniqueFd> path;
  path.emplace_back(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!path.back()) return Errno{errno};
  if (todo.empty()) {
    return opened(openat(dir, ".", flags | O_CLOEXEC));
  }
  std::vector<std::string> spellings;  // looked up at the first absolute link
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (path.size() == 1) return Errno{EXDEV};
      path.pop_back();
      if (todo.empty()) {
        return opened(openat(path.back().get(), ".", flags | O_CLOEXEC));
      }
      continue;
    }
    const int here = path.back().get();
    std::string target;
    if (read_link(here, name, target)) {
      // A link: walk its text in its place, from the folder that holds it.
      if (++links > kMaxLinks) return Errno{ELOOP};
      if (target.empty()) return Errno{ENOENT};
      if (target.front() == '/') {
        // Absolute: it stays beneath only when it names the folder itself or a path in it, and
        // the walk then goes on from the folder.
        if (spellings.empty()) spellings = folder_spellings(dir, dir_path);
        const auto inside = below_folder(target, spellings);
        if (!inside) return Errno{EXDEV};
        path.resize(1);
        target = std::string(*inside);
      }
      std::deque<std::string> spliced = components(target);
      todo.insert(todo.begin(), spliced.begin(), spliced.end());
      if (todo.empty()) {
        return opened(openat(path.back().get(), ".", flags | O_CLOEXEC));
      }
      continue;
    }
    if (errno != EINVAL) return Errno{errno};
    const bool last = todo.empty();
    UniqueFd next(openat(here, name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    const int err = next ? 0 : errno;
    struct stat st {};
    const bool became_link = next ? (fstat(next.get(), &st) == 0 && S_ISLNK(st.st_mode))
                                  : (err == ELOOP || (err == ENOTDIR && read_link(here, name, target)));
    if (became_link) {
      // Swapped for a link since it was read: take it again, as a link this time.
      if (++links > kMaxLinks) return Errno{ELOOP};
      todo.push_front(name);
      continue;
    }
    if (!next) return Errno{err};
    if (last) return next;
    path.push_back(std::move(next));
  }
  return Errno{ENOENT};  // not reached: the walk ends on its last component
}

std::optional<std::string> absolute_link_below(int dir, std::string_view dir_path, std::string_view target) {
  const auto inside = below_folder(target, folder_spellings(dir, dir_path));
  return inside ? std::optional<std::string>(*inside) : std::nullopt;
}

Result<UniqueFd, Errno> open_beneath(int dir, std::string_view dir_path, std::string_view below, int flags) {
  const std::string rel = below.empty() ? std::string(".") : std::string(below);
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A rename elsewhere on the system raced the resolution; the kernel asks to try again.
    if (errno == EAGAIN) continue;
    // No openat2 here, or a sandbox filters it; or the path left the folder, perhaps only by an
    // absolute link that points back inside, which the walk can tell.
    if (errno == ENOSYS || errno == EPERM || errno == EXDEV) break;
    return Errno{errno};
  }
  return walk_beneath(dir, dir_path, rel, flags);
}

}  // namespace shell
