#pragma once
// How a web process's media player reads the application's files: the sockets between the
// shell and its web process extension, for both sides. Header-only, on POSIX alone.
//
// The channel (one per web process, a SOCK_SEQPACKET socket the shell hands over in reply to
// wire::kMediaChannel) takes one request at a time: a message holding the request path of a
// file, as the private scheme's handler would see it (the URL's path as it came, still
// percent-encoded, without the query). The shell resolves it with the scheme's own rules and
// answers with one OpenAnswer; with status 200 one descriptor comes beside it: a stream.
//
// A stream (a SOCK_STREAM socket) reads one opened file: each ReadRequest is answered by a
// ReadAnswer and then exactly that many bytes. The file itself never crosses: a descriptor of
// it would let the process reopen it for writing (/proc/self/fd) or change its mode and times.
// Closing a stream, or the channel, is all it takes to end it.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shell::media_wire {

// Request paths longer than this are not looked up (404).
inline constexpr std::size_t kMaxPath = 16 * 1024;
// Open streams one web process may hold; an open past it is refused with kBusy.
inline constexpr int kMaxStreams = 64;
// The most one read answers; a longer request gets this much, and the reader asks again.
inline constexpr std::uint64_t kMaxRead = 4u << 20;

// The private scheme's statuses, and one of the channel's own.
inline constexpr std::int32_t kFound = 200;
inline constexpr std::int32_t kNotFound = 404;
inline constexpr std::int32_t kUnreadable = 500;
inline constexpr std::int32_t kBusy = 503;

struct OpenAnswer {
  std::int32_t status = kNotFound;
  std::uint32_t reserved = 0;
  std::uint64_t size = 0;  // the file's size, for status 200
};

struct ReadRequest {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ReadAnswer {
  // The bytes that follow: as many as asked, up to kMaxRead, fewer only at the file's end (none
  // from there on). kChanged when the file is no longer the one opened, or cannot be read; the
  // stream ends after it.
  std::int64_t length = 0;
};
inline constexpr std::int64_t kChanged = -1;

// One message with `fd` beside it (none for -1). False when it could not be sent whole.
inline bool send_with_fd(int socket, const void* data, std::size_t size, int fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// One message of exactly `size` bytes, and the descriptor beside it (-1 for none; any further
// ones are closed). False for anything else, the peer's end included.
inline bool receive_with_fd(int socket, void* data, std::size_t size, int& fd) {
  fd = -1;
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fd < 0) fd = got;
      else ::close(got);
    }
  }
  const bool whole = n == static_cast<ssize_t>(size) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  if (!whole && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return whole;
}

}  // namespace shell::media_wire
