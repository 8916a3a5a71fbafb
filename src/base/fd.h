#pragma once
// An owned file descriptor.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace shell {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// The failure of a system call, as its errno value, for callers that tell failures apart.
struct Errno {
  int code = 0;
};

// A descriptor a system call opened, or its errno value: `opened(::open(path, flags))`.
inline Result<UniqueFd, Errno> opened(int fd) {
  if (fd < 0) return Errno{errno};
  return UniqueFd(fd);
}

// Writes all of `size` bytes, retrying interrupted and partial writes. 0, or the errno value of
// the failure.
inline int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// What tells one version of a file from the next: its size and modification time. A write in
// place changes them; a replacement by rename, or a removal, leaves an open descriptor on the old
// version (whose change time moves then, so it is no sign of new content).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of an open file; nothing when fstat fails.
std::optional<FileStamp> file_stamp(int fd);

// Everything left to read from a descriptor; nothing when reading fails.
std::optional<std::string> read_all(int fd);

// The whole content of a file; nothing when it cannot be opened or read (a folder included).
std::optional<std::string> read_file(const std::string& path);

// Raises the soft limit on open descriptors to the hard one, as browsers do: a desktop's usual
// soft limit (1,024) is soon reached by a program that holds a descriptor for each window, web
// process, file in flight and connection. Returns the limit now in force.
std::size_t raise_open_file_limit();

// How many more descriptors the process may open before it reaches its limit (a count of those
// open now, against the soft limit).
std::size_t descriptors_to_spare();

}  // namespace shell
