// Bytes across the transport: an answer's memory file read into a buffer of the page's own, and
// a page's bytes copied into a sealed memory file for the shell.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>  // memfd_create, madvise
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/transport.h"
#include "platform/webext/extension.h"

namespace shell::webext {
namespace {

bool read_exact(int fd, guint8* dst, gsize size, gsize offset) {
  gsize done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<gsize>(n);
  }
  return true;
}

// Fresh memory costs a page fault per page on first touch, which for tens of megabytes adds up
// to more than the copy itself: the kernel may back large buffers with huge pages instead, and a
// second thread takes half of a large read, faults included.
constexpr gsize kHugeAdvice = 4u << 20;
constexpr gsize kSplitRead = 16u << 20;

bool read_large(int fd, guint8* dst, gsize size, gsize offset) {
  // The part's pages faulted in with one call where the kernel can (Linux 5.14 on), huge pages
  // too: one fault at a time, the copy would now and then wait on the kernel for many times as
  // long. Where it cannot, the read faults them in as before.
  const auto read_part = [fd](guint8* to, gsize length, gsize at) {
    if (length >= kHugeAdvice) {
      const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      const uintptr_t start = (reinterpret_cast<uintptr_t>(to) + page - 1) & ~(page - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(to) + length) & ~(page - 1);
      if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
    return read_exact(fd, to, length, at);
  };
  if (size < kSplitRead) return read_part(dst, size, offset);
  const gsize first = size / 2;
  bool second_ok = false;
  std::thread second;
  try {
    second = std::thread([&] { second_ok = read_part(dst + first, size - first, offset + first); });
  } catch (const std::system_error&) {
    return read_part(dst, size, offset);  // no thread to be had: one read does it all
  }
  const bool first_ok = read_part(dst, first, offset);
  second.join();
  return first_ok && second_ok;
}

void advise_huge_pages(guint8* data, gsize size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
}

// `size` bytes at `offset` of the answer's memory file, as a Uint8Array with a buffer of its own
// in the page's heap; nothing when they cannot be read.
//
// Workaround: the answer's memory file cannot be the page's buffer itself. An ArrayBuffer over
// memory that the engine did not allocate (jsc_value_new_array_buffer) ends the web process in
// WebKitGTK 2.50, whose web processes keep such buffers out of their heap's cage (the Gigacage);
// this copy can go when the engine takes foreign memory again.
Value bytes_value(JSCContext* ctx, int fd, gsize offset, gsize size) {
  if (size > kMaxPageBytes) return {};  // the engine would end the process
  const auto ctor = Value::adopt(jsc_context_get_value(ctx, "ArrayBuffer"));
  const auto buffer =
      Value::adopt(jsc_value_constructor_call(ctor.get(), G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE));
  gsize got = 0;
  auto* data = static_cast<guint8*>(jsc_value_array_buffer_get_data(buffer.get(), &got));
  if (got != size) return {};
  if (size >= kHugeAdvice) advise_huge_pages(data, size);
  if (size > 0 && !read_large(fd, data, size, offset)) return {};
  return Value::adopt(jsc_value_new_typed_array_with_buffer(buffer.get(), JSC_TYPED_ARRAY_UINT8, 0, -1));
}

// The answer's memory file; -1 when it has none.
UniqueFd answer_fd(WebKitUserMessage* reply) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  return UniqueFd(fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
}

}  // namespace

Value plain_bytes(JSCContext* ctx, WebKitUserMessage* reply, gsize size) {
  const UniqueFd fd = answer_fd(reply);
  if (size > 0 && !fd) return {};
  return bytes_value(ctx, fd.get(), 0, size);
}

Value frame_value(JSCContext* ctx, WebKitUserMessage* reply, gsize size, gsize head) {
  const UniqueFd fd = answer_fd(reply);
  if (!fd || head > size) return {};
  const Value first = bytes_value(ctx, fd.get(), 0, head);
  const Value rest = first ? bytes_value(ctx, fd.get(), head, size - head) : Value();
  if (!rest) return {};
  return Value::adopt(jsc_value_new_array(ctx, JSC_TYPE_VALUE, first.get(), JSC_TYPE_VALUE, rest.get(), G_TYPE_NONE));
}

int bytes_to_memfd(const guint8* data, gsize size) {
  const int fd = memfd_create("shell-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (write_all(fd, data, size) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

}  // namespace shell::webext
