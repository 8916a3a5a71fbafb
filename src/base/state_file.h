#pragma once
// Reading the shell's own small files (grants.json, updates.json, places.json, the window-state
// file, shell.json): only a regular file is read, its opening never waits (a FIFO or a device in
// its place cannot hold the start up), and no more than a bound that no real file of its kind
// reaches is ever read into memory.

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace shell {

// The bound of the smaller files: a record or two of a few dozen bytes each (the window-state
// file, updates.json, places.json with one record per application of the suite, shell.json).
inline constexpr std::size_t kSmallStateFileLimit = 1 << 20;

// The file's content; nothing when there is no file at `path`. Fails, with the reason, for
// anything that is there and is not read: not a regular file (a FIFO, a device, a folder, a
// socket, a link to one of them), larger than `limit` bytes, or unreadable.
Result<std::optional<std::string>> read_state_file(const std::string& path, std::size_t limit);

// The same for the shell's parts as they load their files: a file that is there and is not read
// is reported in one line on standard error and gives a failure, upon which its owner uses its
// defaults and leaves the file as it is for this run (it writes nothing over it).
Result<std::optional<std::string>> load_state_file(const std::string& path, std::size_t limit);

}  // namespace shell
