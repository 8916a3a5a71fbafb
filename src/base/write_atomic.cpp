#include "base/write_atomic.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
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
        auto bytes = blob.bytes();
        return write_all(out, reinterpret_cast<const char*>(bytes.data()) + offset, left);
      }
      return errno;
    }
    if (n == 0) return EIO;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::string temp_name(const std::string& folder, const std::string& name, unsigned attempt) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long nanos = now.tv_sec < 0 ? 0 : (now.tv_nsec + static_cast<long>(attempt)) % 1000000000L;
  // Only a prefix of a long name is used: the decorations must not push the temporary name past
  // the 255 bytes a file name may have, or files with long names could never be written.
  const std::string stem = name.substr(0, 200);
  return path_join(folder, "." + stem + ".qs-" + std::to_string(getpid()) + "-" + std::to_string(nanos) + ".tmp");
}

Result<> replace(std::string_view path, const Writer& write, std::string (*describe)(int err)) {
  auto folder = path_parent(path);
  if (!folder) return fail("no folder");
  auto name = path_file_name(path);
  if (!name) return fail("no file name");
  const std::string target(path);

  // The replaced file's permission bits carry over, so a private file stays private.
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  // Created exclusively and without following links, so a link planted at the temporary name
  // cannot redirect the write; a name that is taken is tried again with a fresh one.
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(*folder, *name, attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(describe(errno));
  }
  if (fd < 0) return fail(describe(EEXIST));

  int err = 0;
  if (replacing && fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
  if (!err) err = write(fd);
  if (!err && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(describe(err));
  }
  // Make the rename itself durable; a failure here no longer affects what readers see.
  const std::string dir = folder->empty() ? "." : *folder;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<> write_atomic(std::string_view path, const Blob& bytes, std::string (*describe)(int err)) {
  return replace(path, [&bytes](int out) { return copy_blob(out, bytes); }, describe);
}

Result<> write_atomic(std::string_view path, std::string_view bytes, std::string (*describe)(int err)) {
  return replace(path, [bytes](int out) { return write_all(out, bytes.data(), bytes.size()); }, describe);
}

}  // namespace shell
