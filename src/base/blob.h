#pragma once
// Raw bytes that travel between the shell and a page. They live in an anonymous memory file, so
// they reach the web process as a file descriptor instead of being copied through messages, and
// file contents get in and out with kernel-side copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace shell {

// The operating system's description of an errno value: "No such file or directory (os error 2)".
std::string errno_text(int err);
// The same as a failure of no particular kind.
inline Error errno_error(int err) { return fail(errno_text(err)); }

class Blob {
 public:
  Blob() = default;  // empty

  static Result<Blob> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<Blob> from_text(std::string_view text);
  // Adopts a memory file holding `size` bytes, as received from the web process.
  static Blob adopt(UniqueFd fd, std::size_t size);
  // A memory file to fill and then hand to seal().
  static UniqueFd memory_file();
  // Seals a filled memory file against further change and adopts its first `size` bytes.
  // `keep` lives as long as the blob does (a share of a budget that the bytes count against).
  static Blob seal(UniqueFd fd, std::size_t size, std::shared_ptr<const void> keep = nullptr);
  // Copies everything that `fd` yields from its current offset into a new blob. A failure is
  // described by `describe` from its errno value.
  static Result<Blob> read_all(int fd, Error (*describe)(int err) = errno_error);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The descriptor of the memory file; -1 for an empty blob.
  int fd() const;
  // The bytes, mapped on first use; a failure when they cannot be mapped (no address space or
  // mappings left). Blobs are shared and immutable once made.
  Result<std::span<const std::uint8_t>> bytes() const;
  Result<std::string_view> text() const;

  // A frame: the first `head` bytes describe the rest, which the page receives in a buffer of
  // its own, apart from the head, so that a large body is never copied out of the frame.
  Blob framed(std::size_t head) const;
  // The size of the frame's head; 0 for plain bytes.
  std::size_t head() const { return m_head; }
  // Whether the bytes count against a budget (they were sealed with a share of one) for as long
  // as the blob lives.
  bool holds_budget() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::size_t m_head = 0;
};

}  // namespace shell
