/*
 * Reads files and their stamps through descriptors, and measures the process's descriptor limit.
 * Failures come back as an empty optional or, for the limits, as a boundary number.
 */
#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>

namespace shell {

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Joins both parts into one count: 2 s and 5 ns become 2,000,000,005.
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim)};
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  struct stat st {};
  // The size only saves reallocations; the loop reads until end of file, whatever fstat said.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_all(fd.get());
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, `limit` keeps the old values, and the old soft limit is what gets
    // returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptors_to_spare() {
  rlimit limit{};
  // An unreadable or infinite limit counts as no limit, given as the largest size_t.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  std::size_t open = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) open += entry->d_name[0] != '.';
    ::closedir(dir);
  } else {
    return 0;  // not even the folder could be opened: none to spare
  }
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  // The count includes the descriptor opendir itself used, so the result errs low by one: 100
  // entries under a limit of 1,024 give 924.
  return open >= cap ? 0 : cap - open;
}

}  // namespace shell
