#include "base/write_atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/paths.h"

namespace shell {
namespace {

// Writes everything to `out`; 0 or an errno value.
using Writer = std::function<int(int out)>;

int copy_blob(int out, const Blob& blob) {
  if (blob.empty()) return 0;
  off_t offset = 0;
  size_t left = blob.size();
  while (left > 0) {
    const ssize_t n = sendfile(out, blob.fd(), &offset, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        const auto bytes = blob.bytes();
        if (!bytes) return ENOMEM;
        return write_all(out, reinterpret_cast<const char*>(bytes->data()) + offset, left);
      }
      return errno;
    }
    if (n == 0) return EIO;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Only a prefix of a long name is used: the decorations must not push the temporary name past
// the 255 bytes a file name may have, or files with long names could never be written.
std::string temp_stem(std::string_view name) { return "." + std::string(name.substr(0, 200)) + ".qs-"; }

std::string temp_name(std::string_view name, unsigned attempt) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long nanos = now.tv_sec < 0 ? 0 : (now.tv_nsec + static_cast<long>(attempt)) % 1000000000L;
  return temp_stem(name) + std::to_string(getpid()) + "-" + std::to_string(nanos) + ".tmp";
}

// The process id in a temporary name of ours for `name` ("." stem ".qs-" pid "-" nanos ".tmp").
std::optional<pid_t> temp_owner(std::string_view entry, std::string_view stem) {
  if (!entry.starts_with(stem) || !entry.ends_with(".tmp")) return std::nullopt;
  entry = entry.substr(stem.size(), entry.size() - stem.size() - 4);
  const size_t dash = entry.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  const std::string_view pid = entry.substr(0, dash), nanos = entry.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(nanos)) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// A save cut short (the program killed mid-write) leaves its temporary file behind; the next save
// of the same file removes those whose process no longer runs.
void remove_stale_temporaries(int dir, std::string_view name) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  const std::string stem = temp_stem(name);
  while (const dirent* e = readdir(listing)) {
    const auto owner = temp_owner(e->d_name, stem);
    if (!owner || *owner == getpid()) continue;
    if (kill(*owner, 0) != 0 && errno == ESRCH) unlinkat(dir, e->d_name, 0);
  }
  closedir(listing);
}

Result<> replace_at(int dir, std::string_view name_view, const Writer& write, Error (*describe)(int err)) {
  const std::string name(name_view);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return fail("no file name");
  remove_stale_temporaries(dir, name);

  // The replaced file's permission bits carry over, so a private file stays private.
  struct stat existing {};
  const bool replacing = fstatat(dir, name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode);

  // Created exclusively and without following links, so a link planted at the temporary name
  // cannot redirect the write; a name that is taken is tried again with a fresh one.
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(name, attempt);
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return describe(errno);
  }
  if (fd < 0) return describe(EEXIST);

  int err = 0;
  if (replacing && fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
  if (!err) err = write(fd);
  if (!err && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return describe(err);
  }
  // Make the rename itself durable; a failure here no longer affects what readers see.
  if (const int dfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<> replace(std::string_view path, const Writer& write, Error (*describe)(int err)) {
  auto folder = path_parent(path);
  if (!folder) return fail("no folder");
  auto name = path_file_name(path);
  if (!name) return fail("no file name");
  const std::string dir = folder->empty() ? "." : *folder;
  const UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return describe(errno);
  return replace_at(dfd.get(), *name, write, describe);
}

}  // namespace

Result<> write_atomic(std::string_view path, const Blob& bytes, Error (*describe)(int err)) {
  return replace(
      path, [&bytes](int out) { return copy_blob(out, bytes); }, describe);
}

Result<> write_atomic(std::string_view path, std::string_view bytes, Error (*describe)(int err)) {
  return replace(
      path, [bytes](int out) { return write_all(out, bytes.data(), bytes.size()); }, describe);
}

Result<> save_file(std::string_view path, std::string_view bytes) {
  if (auto folder = path_parent(path); folder && !folder->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail("the folder could not be made: " + errno_text(ec.value()));
  }
  return write_atomic(path, bytes);
}

Result<> write_atomic_at(int dir, std::string_view name, const Blob& bytes, Error (*describe)(int err)) {
  return replace_at(
      dir, name, [&bytes](int out) { return copy_blob(out, bytes); }, describe);
}

}  // namespace shell
