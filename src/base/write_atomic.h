#pragma once
// Replacing a file in one step: the new content goes to a temporary file beside it, is flushed to
// the disk, and is renamed over the target. A reader sees the old content or the new, never a
// mix, and a crash part-way leaves the old file as it was.

#include <string_view>

#include "base/blob.h"
#include "base/result.h"

namespace shell {

// Failures: "no folder", "no file name", or `describe` of the failed step's errno value. The
// temporary file is removed after a failure. A replaced file's permission bits carry over to
// the new one. Temporary files that an earlier save of the same file left behind, when its
// process no longer runs, are removed.
Result<> write_atomic(std::string_view path, const Blob& bytes, Error (*describe)(int err) = errno_error);
Result<> write_atomic(std::string_view path, std::string_view bytes, Error (*describe)(int err) = errno_error);

// Saves a program file: makes its folder (and those above it) when missing, then writes it as
// write_atomic does. Failures: "the folder could not be made: " and why, or write_atomic's.
Result<> save_file(std::string_view path, std::string_view bytes);

// The same for the file `name` in the folder `dir` (a descriptor; O_PATH is enough): the
// temporary file and the rename stay in that folder, whatever happens to its path meanwhile.
Result<> write_atomic_at(int dir, std::string_view name, const Blob& bytes, Error (*describe)(int err) = errno_error);

}  // namespace shell
