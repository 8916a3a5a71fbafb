#include "platform/engine/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace shell::platform {
namespace {

struct FileRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 remaining;
  FileStamp stamp;
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

FileRangeStream* as_self(GInputStream* stream) { return reinterpret_cast<FileRangeStream*>(stream); }

gssize file_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                              GError** error) noexcept {
  FileRangeStream* self = as_self(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (self->remaining == 0 || count == 0) return 0;
  const gsize want = static_cast<gsize>(std::min<guint64>(count, std::min<guint64>(self->remaining, G_MAXSSIZE)));
  ssize_t n;
  do {
    n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "read failed: %s", g_strerror(code));
    return -1;
  }
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter while it was read");
    return -1;
  }
  // Checked after the read: bytes read before a change are of the old version, and a change
  // before the next read is caught here.
  const auto now = file_stamp(self->fd);
  if (!now || !(*now == self->stamp)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file changed while it was read");
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  self->remaining -= static_cast<guint64>(n);
  return n;
}

gboolean file_range_stream_close(GInputStream* stream, GCancellable*, GError**) noexcept {
  FileRangeStream* self = as_self(stream);
  if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
  return TRUE;
}

void file_range_stream_finalize(GObject* object) noexcept {
  FileRangeStream* self = reinterpret_cast<FileRangeStream*>(object);
  if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_range_stream_finalize;
  GInputStreamClass* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = file_range_stream_read;
  stream_class->close_fn = file_range_stream_close;
}

void file_range_stream_init(FileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
  self->stamp = {};
}

}  // namespace

GInputStream* new_file_range_stream(FileBody body) {
  auto* self = static_cast<FileRangeStream*>(g_object_new(file_range_stream_get_type(), nullptr));
  self->fd = body.fd.release();
  self->offset = body.offset;
  self->remaining = body.length;
  self->stamp = body.stamp;
  return G_INPUT_STREAM(self);
}

}  // namespace shell::platform
