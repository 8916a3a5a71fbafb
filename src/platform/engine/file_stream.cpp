#include "platform/engine/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace shell::platform {
namespace {

// The engine reads a scheme's answer 8 KiB at a time. The file is read (and its stamp checked) a
// block at a time instead, and the reads in between are copies out of the block. Every
// asynchronous read still completes from one of GIO's threads, as a plain file stream's does:
// handed out at once on the main thread, the bytes would go to the web process faster than it
// takes them, and wait in this process's memory.
constexpr gsize kBlockBytes = 1u << 20;

struct FileRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;     // of the next byte to read from the file
  guint64 remaining;  // bytes still to read from the file
  FileStamp stamp;
  guint8* block;  // bytes read ahead, not yet handed out: [block + taken, block + filled)
  gsize filled;
  gsize taken;
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

FileRangeStream* as_self(GInputStream* stream) { return reinterpret_cast<FileRangeStream*>(stream); }

// Reads up to `count` bytes of the file into `buffer`, checking the file's stamp after the read.
gssize read_file(FileRangeStream* self, void* buffer, gsize count, GError** error) {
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

gsize take_ahead(FileRangeStream* self, void* buffer, gsize count) {
  const gsize n = std::min(count, self->filled - self->taken);
  std::memcpy(buffer, self->block + self->taken, n);
  self->taken += n;
  return n;
}

gssize file_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                              GError** error) noexcept {
  FileRangeStream* self = as_self(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (self->taken < self->filled) return static_cast<gssize>(take_ahead(self, buffer, count));
  return read_file(self, buffer, count, error);
}

struct AsyncRead {
  void* buffer;
  gsize count;
};

// On one of GIO's threads: the caller's part of the block, read first when it has been handed
// out. GIO runs one operation of a stream at a time, so the block is the thread's until the task
// returns.
void read_on_thread(GTask* task, gpointer stream, gpointer data, GCancellable*) noexcept {
  FileRangeStream* self = as_self(G_INPUT_STREAM(stream));
  const auto* read = static_cast<const AsyncRead*>(data);
  if (g_task_return_error_if_cancelled(task)) return;
  if (self->taken == self->filled && self->remaining > 0 && read->count > 0) {
    const gsize size = static_cast<gsize>(std::min<guint64>(kBlockBytes, self->remaining));
    if (!self->block) self->block = static_cast<guint8*>(g_malloc(size));
    GError* error = nullptr;
    const gssize n = read_file(self, self->block, size, &error);
    if (n < 0) return g_task_return_error(task, error);
    self->filled = static_cast<gsize>(n);
    self->taken = 0;
  }
  g_task_return_int(task, static_cast<gssize>(take_ahead(self, read->buffer, read->count)));
}

void file_range_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) noexcept {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  g_task_set_task_data(task, new AsyncRead{buffer, count}, [](gpointer p) { delete static_cast<AsyncRead*>(p); });
  g_task_run_in_thread(task, read_on_thread);
  g_object_unref(task);
}

gssize file_range_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) noexcept {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean file_range_stream_close(GInputStream* stream, GCancellable*, GError**) noexcept {
  FileRangeStream* self = as_self(stream);
  if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
  return TRUE;
}

void file_range_stream_finalize(GObject* object) noexcept {
  FileRangeStream* self = reinterpret_cast<FileRangeStream*>(object);
  if (self->fd >= 0) ::close(std::exchange(self->fd, -1));
  g_free(std::exchange(self->block, nullptr));
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_range_stream_finalize;
  GInputStreamClass* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = file_range_stream_read;
  stream_class->read_async = file_range_stream_read_async;
  stream_class->read_finish = file_range_stream_read_finish;
  stream_class->close_fn = file_range_stream_close;
}

void file_range_stream_init(FileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
  self->stamp = {};
  self->block = nullptr;
  self->filled = 0;
  self->taken = 0;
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
