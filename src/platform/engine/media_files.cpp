// The shell's end of the media channel (media_wire.h): each web process asks for its channel
// once; a thread of the shell's own then opens files on it by the private scheme's rules, and a
// thread per open stream answers the reads. Neither waits on the main thread, so a web process
// blocked on an answer never waits for the shell's main loop, and the shell's main loop never
// waits for a web process.

#include <gio/gunixfdlist.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/gobject.h"
#include "platform/engine/media_channel.h"
#include "platform/transport/media_wire.h"
#include "platform/engine/scheme.h"
#include "platform/transport/wire.h"

namespace shell::platform {
namespace {

using media_wire::OpenAnswer;
using media_wire::ReadAnswer;
using media_wire::ReadRequest;

// Channels and streams open now, in every web process together: each holds descriptors of the
// shell's (a stream two, the socket and the file), so that a web process that asks again and
// again must not leave the shell without descriptors or threads. A web process asks for one
// channel; a page's media element holds one stream while it is loaded.
constexpr int kMaxChannels = 16;
std::atomic<int> g_channels{0};
std::atomic<int> g_streams{0};

// Streams may hold an eighth of the descriptors the process may have (a sixteenth of them in
// streams, two each): at least 32 streams, at most 1,024.
int max_streams() {
  static const int cap = [] {
    rlimit limit{};
    const rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return static_cast<int>(std::clamp<rlim_t>(files / 16, 32, 1024));
  }();
  return cap;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `length` bytes of the file from `offset`, straight from the page cache.
bool send_range(int socket, int file, std::uint64_t offset, std::uint64_t length) {
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(socket, file, &at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Answers the reads of one opened file until the web process closes the stream. A file that
// changed since it was opened ends the stream rather than mix two versions.
void serve_stream(UniqueFd stream, FileBody file) {
  ReadRequest request;
  while (read_exact(stream.get(), &request, sizeof request)) {
    const auto stamp = file_stamp(file.fd.get());
    ReadAnswer answer;
    if (!stamp || *stamp != file.stamp) {
      answer.length = media_wire::kChanged;
      (void)write_all(stream.get(), &answer, sizeof answer);
      return;
    }
    const std::uint64_t size = file.stamp.size;
    const std::uint64_t length =
        request.offset >= size ? 0 : std::min({request.length, size - request.offset, media_wire::kMaxRead});
    answer.length = static_cast<std::int64_t>(length);
    if (write_all(stream.get(), &answer, sizeof answer) != 0) return;
    // A short send (the file shrank under a read) leaves the reader short of bytes: it sees the
    // stream end.
    if (!send_range(stream.get(), file.fd.get(), request.offset, length)) return;
  }
}

// Opens what one request path names and starts its stream: the answer, and the web process's
// end of the stream.
using StreamCount = std::shared_ptr<std::atomic<int>>;

OpenAnswer open_stream(const MediaOpener& open, std::string_view path, const StreamCount& streams, UniqueFd& peer) {
  OpenAnswer answer;
  MediaFile opened = open(path);
  answer.status = opened.status;
  if (opened.status != media_wire::kFound || !opened.file) return answer;
  if (streams->load() >= media_wire::kMaxStreams || g_streams.load() >= max_streams()) {
    answer.status = media_wire::kBusy;
    return answer;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    answer.status = media_wire::kBusy;
    return answer;
  }
  UniqueFd ours(ends[0]);
  peer.reset(ends[1]);
  answer.size = opened.file->stamp.size;
  try {
    ++*streams;
    ++g_streams;
    std::thread([streams, ours = std::move(ours), file = std::move(*opened.file)]() mutable {
      serve_stream(std::move(ours), std::move(file));
      --*streams;
      --g_streams;
    }).detach();
  } catch (const std::system_error&) {
    --*streams;
    --g_streams;
    peer.reset();
    answer.status = media_wire::kBusy;
  }
  return answer;
}

// Takes one web process's opens until it closes its end of the channel.
void serve_channel(UniqueFd channel, MediaOpener open) {
  const auto streams = std::make_shared<std::atomic<int>>(0);
  std::string path(media_wire::kMaxPath + 1, '\0');
  for (;;) {
    ssize_t n = 0;
    do n = ::recv(channel.get(), path.data(), path.size(), MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    OpenAnswer answer;
    UniqueFd peer;
    if (static_cast<std::size_t>(n) <= media_wire::kMaxPath) {
      answer = open_stream(open, std::string_view(path.data(), static_cast<std::size_t>(n)), streams, peer);
    }
    if (!media_wire::send_with_fd(channel.get(), &answer, sizeof answer, peer.get())) break;
  }
  --g_channels;
}

}  // namespace

UniqueFd new_media_channel(const MediaOpener& open) {
  if (++g_channels > kMaxChannels) {
    --g_channels;
    return {};
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    --g_channels;
    return {};
  }
  UniqueFd ours(ends[0]), theirs(ends[1]);
  try {
    std::thread(serve_channel, std::move(ours), open).detach();
  } catch (const std::system_error&) {
    --g_channels;
    return {};
  }
  return theirs;
}

namespace {

gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  const auto* route = static_cast<SchemeRoute*>(data);
  if (!wire::is(webkit_user_message_get_name(message), webkit_user_message_get_parameters(message),
                wire::kMediaChannel)) {
    return FALSE;
  }
  UniqueFd channel = route->media ? new_media_channel(route->media) : UniqueFd();
  GRef<GUnixFDList> fds;
  if (channel) {
    fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(nullptr, 0));
    if (g_unix_fd_list_append(fds.get(), channel.get(), nullptr) < 0) fds = {};
  }
  // The list holds a duplicate; ours closes with `channel`.
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new_with_fd_list(wire::kMediaChannel.name, nullptr, fds.get()));
  return TRUE;
}

}  // namespace

void SchemeRoute::serve_media_on(WebKitWebContext* context) {
  g_signal_connect(context, "user-message-received", G_CALLBACK(on_context_message), this);
}

}  // namespace shell::platform
