/*
 * Stores bytes in anonymous memory files, which are written first, sealed next and adopted last,
 * since a write seal refuses later writes. Copies of a blob share one state, and with it the
 * descriptor and the mapping that bytes() makes on first use. An empty blob has no state, so the
 * accessors test for that.
 */
#include "base/blob.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace shell {

// Goes with the last copy of the blob, and the mapping goes with it, so a span from bytes() must
// not outlive every copy.
struct Blob::State {
  UniqueFd fd;
  std::size_t size = 0;
  std::once_flag mapped_once;
  void* mapped = nullptr;
  int map_error = 0;
  std::shared_ptr<const void> keep;

  ~State() {
    if (mapped && mapped != MAP_FAILED) munmap(mapped, size);
  }
};

namespace {

UniqueFd new_memory_file() { return UniqueFd(memfd_create("shell-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

// Seals the memory file so that neither side can change the bytes after they were handed over.
void seal_fd(int fd) { fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL); }

}  // namespace

Result<Blob> Blob::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Blob{};
  UniqueFd fd = new_memory_file();
  if (!fd) return fail(errno_text(errno));
  if (const int err = write_all(fd.get(), bytes.data(), bytes.size())) return fail(errno_text(err));
  seal_fd(fd.get());
  return adopt(std::move(fd), bytes.size());
}

Result<Blob> Blob::from_text(std::string_view text) {
  return from_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Blob Blob::adopt(UniqueFd fd, std::size_t size) {
  Blob blob;
  // Zero bytes leave the state null, so bytes() never asks mmap for a length of 0, which it
  // rejects.
  if (size == 0) return blob;
  blob.m_state = std::make_shared<State>();
  blob.m_state->fd = std::move(fd);
  blob.m_state->size = size;
  return blob;
}

Result<Blob> Blob::read_all(int in, Error (*describe)(int err)) {
  UniqueFd fd = new_memory_file();
  if (!fd) return describe(errno);
  std::size_t total = 0;
  struct stat st {};
  // Some files, such as those in /proc, report size 0 yet yield data; a hint of 0 therefore
  // selects the read loop.
  const std::size_t hint = fstat(in, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // sendfile copies page-cache pages straight into the memory file; it works for regular files.
  // Anything it refuses (pipes, some special files) falls back to read/write.
  bool use_sendfile = hint > 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  for (;;) {
    if (use_sendfile) {
      // Asks for the rest of the hint but at least 1 MiB, so a file that grew is still read to its
      // end: with a 3 MiB hint and 3 MiB copied, it asks for 1 MiB more. The inner min stops the
      // subtraction from wrapping.
      const ssize_t n = sendfile(fd.get(), in, nullptr, std::max<std::size_t>(hint - std::min(hint, total), 1 << 20));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return describe(errno);
      // With a null offset sendfile moves the descriptor's own position, so read continues where
      // it stopped.
      use_sendfile = false;
    }
    if (!buffer) buffer = std::make_unique<std::uint8_t[]>(1 << 16);
    const ssize_t n = ::read(in, buffer.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      return describe(errno);
    }
    if (n == 0) break;
    if (const int err = write_all(fd.get(), buffer.get(), static_cast<std::size_t>(n))) return describe(err);
    total += static_cast<std::size_t>(n);
  }
  seal_fd(fd.get());
  return adopt(std::move(fd), total);
}

UniqueFd Blob::memory_file() { return new_memory_file(); }

bool Blob::holds_budget() const { return m_state && m_state->keep != nullptr; }

Blob Blob::seal(UniqueFd fd, std::size_t size, std::shared_ptr<const void> keep) {
  seal_fd(fd.get());
  Blob blob = adopt(std::move(fd), size);
  // An empty blob has no state to hold the share, so `keep` is dropped on return.
  if (blob.m_state) blob.m_state->keep = std::move(keep);
  return blob;
}

std::size_t Blob::size() const { return m_state ? m_state->size : 0; }

int Blob::fd() const { return m_state ? m_state->fd.get() : -1; }

Result<std::span<const std::uint8_t>> Blob::bytes() const {
  if (!m_state) return std::span<const std::uint8_t>();
  State& s = *m_state;
  // Concurrent first callers wait for one mapping; a failure is kept as well, so later calls
  // report it without retrying.
  std::call_once(s.mapped_once, [&s] {
    s.mapped = mmap(nullptr, s.size, PROT_READ, MAP_SHARED, s.fd.get(), 0);
    if (s.mapped == MAP_FAILED) s.map_error = errno;
  });
  if (s.mapped == MAP_FAILED) return errno_error(s.map_error);
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.mapped), s.size);
}

Blob Blob::framed(std::size_t head) const {
  Blob out = *this;
  // Copies only the handle; a head of 64 on a 10-byte blob becomes 10.
  out.m_head = std::min(head, size());
  return out;
}

Result<std::string_view> Blob::text() const {
  const auto b = SHELL_TRY(bytes());
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string errno_text(int err) {
  char buffer[256];
  const char* message = strerror_r(err, buffer, sizeof buffer);  // the GNU variant
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

}  // namespace shell
