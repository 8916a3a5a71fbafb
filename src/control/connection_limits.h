#pragma once
// What the endpoint's connections may hold. The server runs on a few threads that each multiplex
// many connections (libmicrohttpd's epoll mode); a request waiting for the hub's reply is
// suspended and holds no thread. So the threads stay few whatever the callers do, and these
// limits bound descriptors and memory:
// - every connection: at most 4,096 at once (fewer when the process may open fewer descriptors,
//   see connection_caps), closed after 30 seconds without a byte;
// - a connection that has not yet shown the token (a stranger, as far as the endpoint knows) is
//   closed 10 seconds after it was accepted, whatever it trickles, and when half the connections
//   are strangers the oldest goes to make room. A tool sends its headers at once, so it shows its
//   token within milliseconds and is never a stranger for long. (The server's own timeout counts
//   only idleness, which a caller that trickles a byte at a time never shows.)

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "control/control.h"

namespace shell::control {

// One thread: with a pool of several, libmicrohttpd 0.9.75's quiesce races each worker's own
// removal of the listening socket from its epoll set and ends the program ("Failed to remove
// listen FD from epoll set"); a single server thread's quiesce tolerates that race. Requests that
// wait for the hub are suspended, so one thread serves many.
inline constexpr unsigned kServerThreads = 1;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr unsigned kConnectionTimeoutSeconds = 30;
inline constexpr std::chrono::milliseconds kStrangerDeadline = std::chrono::seconds(10);

// The caps for this process's current limit of open descriptors.
ConnectionCaps current_caps();

// One per connection, from its accept to its close.
struct Peer {
  using Clock = std::chrono::steady_clock;
  int fd = -1;
  Clock::time_point accepted;
  bool stranger = true;  // has not shown the token yet; then it is listed in Strangers
  std::list<Peer*>::iterator in_strangers;
};

// The connections that have not shown the token yet, oldest first, for their deadline and the
// limit on their number. A stranger is cut by ending its connection: the server sees it end and
// closes it as if the caller had.
class Strangers {
 public:
  explicit Strangers(std::size_t cap) : m_cap(cap) {}

  // A new connection, listed until it shows the token or closes; the oldest stranger is cut when
  // there are too many. True when it is the only one: a deadline to keep from now on.
  bool add(Peer& peer);
  // The peer showed the token.
  void trust(Peer& peer);
  // The peer's connection is closing. The server closes the descriptor only after this: while a
  // peer is listed, its descriptor is its connection's.
  void remove(Peer& peer);
  // Cuts every stranger past its deadline; how long until the next one's, if any is left.
  std::optional<std::chrono::milliseconds> cut_overdue();

 private:
  void cut(Peer& peer);  // under m_mutex

  const std::size_t m_cap;
  std::mutex m_mutex;
  std::list<Peer*> m_list;
};

}  // namespace shell::control
