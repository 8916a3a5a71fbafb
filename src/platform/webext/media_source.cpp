// The media player's source for the private scheme. The engine hands an audio or video
// element's URL to GStreamer, which finds a source element by the URL's scheme and has none for
// a private one (WebKit bug 146351): this is that element, a GstBaseSrc with GstURIHandler,
// registered in each web process above the engine's own sources. It reads the file through the
// shell, which resolves the path by the scheme's rules (media_wire.h), so the file is exactly
// the one the scheme would serve, and the web process's sandbox gains no path.
//
// Threads: the engine sets the URI and starts the element on the main thread, the streaming
// thread reads. Neither waits on the main loop: the channel to the shell came once, as the
// process started, and an open or a read is one exchange on a socket that a thread of the
// shell answers without its own main loop, so the main thread blocks only as long as opening a
// file takes, and runs nothing meanwhile.
// Remove this element when the engine plays custom schemes' media itself.

#include <gio/gunixfdlist.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "platform/transport/media_wire.h"
#include "platform/webext/extension.h"
#include "platform/transport/wire.h"

namespace shell::webext {
namespace {

// Frames of this process whose document is not the application's own, counted as their
// documents come and go (main thread), read by the element on any thread.
std::map<WebKitFrame*, bool> g_frame_is_foreign;
std::atomic<int> g_foreign_documents{0};

// The process's end of the media channel; -1 until the shell's reply came.
std::atomic<int> g_channel{-1};
// One open at a time on the channel: the answers come in the order of the requests.
std::mutex g_channel_mutex;

// How long a reader waits on the shell before it gives up (the shell answers from its own
// threads, so only a stuck disk takes this long).
constexpr int kWaitMs = 30000;

bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, kWaitMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !(wake >= 0 && (fds[1].revents & POLLIN)) && (fds[0].revents & (POLLIN | POLLHUP));
  }
}

// Opens the file of a request path through the shell: the scheme's status, and with 200 the
// stream and the file's size.
media_wire::OpenAnswer open_through_shell(const std::string& path, int& stream) {
  stream = -1;
  media_wire::OpenAnswer answer;
  answer.status = media_wire::kBusy;
  if (path.size() > media_wire::kMaxPath) {
    answer.status = media_wire::kNotFound;  // as the shell answers it
    return answer;
  }
  const std::lock_guard lock(g_channel_mutex);
  const int channel = g_channel.load();
  if (channel < 0) return answer;
  if (!media_wire::send_with_fd(channel, path.data(), path.size(), -1) || !wait_readable(channel, -1) ||
      !media_wire::receive_with_fd(channel, &answer, sizeof answer, stream)) {
    // An answer that comes late would be taken for the next request's: the channel ends here.
    ::close(g_channel.exchange(-1));
    answer.status = media_wire::kBusy;
  }
  if (answer.status != media_wire::kFound && stream >= 0) {
    ::close(stream);
    stream = -1;
  }
  if (answer.status == media_wire::kFound && stream < 0) answer.status = media_wire::kBusy;
  return answer;
}

// --- The element ---

struct ShellSchemeSrc {
  GstBaseSrc parent;
  gchar* uri;   // under the object lock
  gchar* path;  // the URI's request path, set with it
  int stream;   // the open file's stream, -1 when none
  guint64 size;
  int wake;  // an eventfd that unlock signals, so that a read in flight gives way to a flush
};
struct ShellSchemeSrcClass {
  GstBaseSrcClass parent;
};

void uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(ShellSchemeSrc, shell_scheme_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

ShellSchemeSrc* self_of(gpointer p) { return reinterpret_cast<ShellSchemeSrc*>(p); }

GstStaticPadTemplate g_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void close_stream(ShellSchemeSrc* self) {
  if (self->stream >= 0) ::close(self->stream);
  self->stream = -1;
}

// Opens the element's file; posts the error the page will see when it cannot.
bool open_file(ShellSchemeSrc* self) {
  GST_OBJECT_LOCK(self);
  const std::string path = self->path ? self->path : "";
  const std::string uri = self->uri ? self->uri : "";
  GST_OBJECT_UNLOCK(self);
  // The engine takes what this element reads for the document's own (it is no loader of the
  // engine's), so a document of another origin could read the frames and the sound through a
  // canvas or Web Audio. Which document asked is not known here: while the process holds any
  // such document, no file opens.
  if (g_foreign_documents.load() > 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_AUTHORIZED, ("A document of another origin is open"), ("%s", uri.c_str()));
    return false;
  }
  int stream = -1;
  const media_wire::OpenAnswer answer = open_through_shell(path, stream);
  switch (answer.status) {
    case media_wire::kFound:
      close_stream(self);
      self->stream = stream;
      self->size = answer.size;
      return true;
    case media_wire::kNotFound:
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Not found"), ("%s", uri.c_str()));
      return false;
    case media_wire::kUnreadable:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The file cannot be read"), ("%s", uri.c_str()));
      return false;
    default:
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("The shell gives no more files now"), ("%s", uri.c_str()));
      return false;
  }
}

gboolean src_start(GstBaseSrc* base) { return open_file(self_of(base)); }

gboolean src_stop(GstBaseSrc* base) {
  close_stream(self_of(base));
  return TRUE;
}

gboolean src_get_size(GstBaseSrc* base, guint64* size) {
  *size = self_of(base)->size;
  return TRUE;
}

gboolean src_is_seekable(GstBaseSrc*) { return TRUE; }

gboolean src_unlock(GstBaseSrc* base) {
  const guint64 one = 1;
  (void)!::write(self_of(base)->wake, &one, sizeof one);
  return TRUE;
}

gboolean src_unlock_stop(GstBaseSrc* base) {
  guint64 count = 0;
  (void)!::read(self_of(base)->wake, &count, sizeof count);
  return TRUE;
}

enum class Read { Done, Flushing, Failed };

bool read_exact(int fd, guint8* data, gsize size, int wake, bool& woken) {
  while (size > 0) {
    if (!wait_readable(fd, wake)) {
      pollfd w{wake, POLLIN, 0};
      woken = ::poll(&w, 1, 0) > 0;
      return false;
    }
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<gsize>(n);
  }
  return true;
}

// `length` bytes at `offset` into `data`, in as many reads as the shell's limit asks.
Read read_range(ShellSchemeSrc* self, guint64 offset, guint8* data, gsize length) {
  while (length > 0) {
    const media_wire::ReadRequest request{offset, length};
    media_wire::ReadAnswer answer;
    bool woken = false;
    if (write_all(self->stream, &request, sizeof request) != 0) return Read::Failed;
    if (!read_exact(self->stream, reinterpret_cast<guint8*>(&answer), sizeof answer, self->wake, woken)) {
      return woken ? Read::Flushing : Read::Failed;
    }
    if (answer.length <= 0 || static_cast<guint64>(answer.length) > length) return Read::Failed;
    const auto got = static_cast<gsize>(answer.length);
    if (!read_exact(self->stream, data, got, self->wake, woken)) return woken ? Read::Flushing : Read::Failed;
    offset += got;
    data += got;
    length -= got;
  }
  return Read::Done;
}

GstFlowReturn src_create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  ShellSchemeSrc* self = self_of(base);
  if (offset >= self->size) return GST_FLOW_EOS;
  // A flush left the stream in the middle of an answer: a fresh one starts clean.
  if (self->stream < 0 && !open_file(self)) return GST_FLOW_ERROR;
  const gsize size = static_cast<gsize>(std::min<guint64>(length, self->size - offset));
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (!buffer) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  const Read read = read_range(self, offset, map.data, size);
  gst_buffer_unmap(buffer, &map);
  if (read != Read::Done) {
    gst_buffer_unref(buffer);
    close_stream(self);
    if (read == Read::Flushing) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The file cannot be read, or changed while it played"), (nullptr));
    return GST_FLOW_ERROR;
  }
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + size;
  *out = buffer;
  return GST_FLOW_OK;
}

void src_finalize(GObject* object) {
  ShellSchemeSrc* self = self_of(object);
  close_stream(self);
  if (self->wake >= 0) ::close(self->wake);
  g_free(self->uri);
  g_free(self->path);
  G_OBJECT_CLASS(shell_scheme_src_parent_class)->finalize(object);
}

void shell_scheme_src_class_init(ShellSchemeSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = src_finalize;
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &g_src_template);
  gst_element_class_set_static_metadata(element, "Application file source", "Source/File",
                                        "Reads the application's own files for the media player, through the shell",
                                        "Tessarin");
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = src_start;
  base->stop = src_stop;
  base->get_size = src_get_size;
  base->is_seekable = src_is_seekable;
  base->unlock = src_unlock;
  base->unlock_stop = src_unlock_stop;
  base->create = src_create;
}

void shell_scheme_src_init(ShellSchemeSrc* self) {
  self->uri = nullptr;
  self->path = nullptr;
  self->stream = -1;
  self->size = 0;
  self->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Demuxers read tens of kilobytes at a time: fewer, larger reads of the socket.
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

// --- GstURIHandler ---

const std::string& scheme_name() {
  static const std::string name(kScheme);
  return name;
}

GstURIType uri_get_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_get_protocols(GType) {
  static const gchar* const protocols[] = {scheme_name().c_str(), nullptr};
  return protocols;
}

gchar* uri_get_uri(GstURIHandler* handler) {
  ShellSchemeSrc* self = self_of(handler);
  GST_OBJECT_LOCK(self);
  gchar* uri = g_strdup(self->uri);
  GST_OBJECT_UNLOCK(self);
  return uri;
}

// The path the scheme's handler would see for the URL: as it came, still percent-encoded,
// without the query or the fragment.
gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  ShellSchemeSrc* self = self_of(handler);
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed || scheme_name() != g_uri_get_scheme(parsed)) {
    if (parsed) g_uri_unref(parsed);
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL, "not an address of the application");
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  g_free(self->uri);
  g_free(self->path);
  self->uri = g_strdup(uri);
  self->path = g_strdup(g_uri_get_path(parsed));
  GST_OBJECT_UNLOCK(self);
  g_uri_unref(parsed);
  return TRUE;
}

void uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uri_get_type;
  handler->get_protocols = uri_get_protocols;
  handler->get_uri = uri_get_uri;
  handler->set_uri = uri_set_uri;
}

void on_channel(GObject* source, GAsyncResult* result, gpointer) {
  const auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result, nullptr));
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply.get()) : nullptr;
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd >= 0) g_channel.store(fd);
}

void forget_frame(gpointer, GObject* frame) {
  const auto it = g_frame_is_foreign.find(reinterpret_cast<WebKitFrame*>(frame));
  if (it == g_frame_is_foreign.end()) return;
  if (it->second) --g_foreign_documents;
  g_frame_is_foreign.erase(it);
}

}  // namespace

void note_document(WebKitFrame* frame, bool own) {
  const auto [it, added] = g_frame_is_foreign.try_emplace(frame, false);
  // The frame's wrapper lives as long as the frame: its end takes the frame's document along.
  if (added) g_object_weak_ref(G_OBJECT(frame), forget_frame, nullptr);
  if (it->second == !own) return;
  it->second = !own;
  if (own) --g_foreign_documents;
  else ++g_foreign_documents;
}

void start_media(WebKitWebExtension* extension) {
  // The engine gives media URLs to GStreamer only for the schemes this lists (its glue's
  // isProtocolAllowed); it reads it when a player starts, long after this.
  const char* listed = g_getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS");
  const std::string allowed = listed && *listed ? std::string(listed) + "," + scheme_name() : scheme_name();
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", allowed.c_str(), TRUE);
  if (!gst_init_check(nullptr, nullptr, nullptr)) return;
  // Above the engine's own sources, which take http(s) and blob: only, so that playbin picks it.
  gst_element_register(nullptr, "shellschemesrc", GST_RANK_PRIMARY + 100, shell_scheme_src_get_type());
  webkit_web_extension_send_message_to_context(extension, webkit_user_message_new(wire::kMediaChannel.name, nullptr),
                                               nullptr, on_channel, nullptr);
}

}  // namespace shell::webext
