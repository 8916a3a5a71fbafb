#pragma once
// Who is on the other end of a loopback connection.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace shell::control {

// The user owning the socket at `peer` that is connected to 127.0.0.1:`local_port`, as the
// kernel's socket diagnostics report it. Nothing when the kernel cannot tell (no such socket,
// or the diagnostics are not available).
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, std::uint16_t local_port);

}  // namespace shell::control
