#pragma once
// A GInputStream over a byte range of an open file, for streaming the private scheme's answers.

#include <gio/gio.h>

#include "base/host.h"

namespace shell::platform {

// A stream of `body.length` bytes of the file from `body.offset`, read with pread a block at a
// time, on GIO's worker threads when read asynchronously. It fails with an error, rather than hand
// out bytes of two versions, when the file ends early or its stamp changes while it is read.
// Transfer full.
GInputStream* new_file_range_stream(FileBody body);

}  // namespace shell::platform
