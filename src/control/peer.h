#pragma once
// Who is on the other end of a loopback connection, and who holds a loopback port.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace shell::control {

// The socket at `peer` that is connected to 127.0.0.1:`local_port`, as the kernel's socket
// diagnostics report it.
struct PeerSocket {
  uid_t uid = 0;
  // Whether a program still has the socket open. A socket its program closed lingers for a while
  // without one (it can no longer receive); a program that only shut down its sending side keeps
  // it open and still reads the answer.
  bool open = false;
};

// Nothing when the kernel cannot tell (no such socket, or the diagnostics are not available).
std::optional<PeerSocket> loopback_peer(const sockaddr_in& peer, std::uint16_t local_port);
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, std::uint16_t local_port);

// Who listens on TCP `port` of the loopback interface (bound to 127.0.0.1 or to every address, in
// IPv4 or IPv6).
struct PortHolder {
  enum class Kind { Nobody, Found, Unknown };  // Unknown: the kernel could not be asked
  Kind kind = Kind::Unknown;
  uid_t uid = 0;  // for Found
};
PortHolder port_holder(std::uint16_t port);

}  // namespace shell::control
