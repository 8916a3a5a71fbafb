#include "base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/blob.h"
#include "base/fd.h"

namespace shell {
namespace {

Error not_regular(mode_t mode) {
  const char* kind = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "of another kind";
  return fail(std::string("not a regular file but ") + kind);
}

}  // namespace

Result<std::optional<std::string>> read_state_file(const std::string& path, std::size_t limit) {
  // Looked at before it is opened, so that a device in the file's place is never opened at all;
  // the descriptor is looked at again, for whatever took its place in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // O_NONBLOCK: a FIFO swapped in after the look opens at once instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large);
  // The size can be wrong (a file growing meanwhile, files of /proc that say 0): what is read is
  // bounded by the limit itself, not by the size.
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1 > limit ? limit + 1 : static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (have > limit) return fail(too_large);
      text.resize(std::min(limit + 1, have * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return fail(too_large);
  text.resize(have);
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> load_state_file(const std::string& path, std::size_t limit) {
  auto read = read_state_file(path, limit);
  if (!read) {
    std::fprintf(stderr,
                 "Tessarin desktop shell: %s is not read (%s): the defaults hold and the file is left as it is\n",
                 path.c_str(), read.error().c_str());
  }
  return read;
}

}  // namespace shell
