#pragma once
// The shell's end of the media channel (media_wire.h), apart from WebKit: what a web process's
// media player may open and read. media_files.cpp; the web context hands the channels out.

#include <functional>
#include <string_view>

#include "base/fd.h"
#include "base/host.h"

namespace shell::platform {

// Opens an application file for a web process's media player by the private scheme's rules;
// called on the channel's own threads.
using MediaOpener = std::function<MediaFile(std::string_view request_path)>;

// A new channel served by threads of its own until its other end is closed: that other end, for
// a web process; none when the shell serves no more channels (a process that asks again and
// again must not make threads without end).
UniqueFd new_media_channel(const MediaOpener& open);

}  // namespace shell::platform
