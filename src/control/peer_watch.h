#pragma once
// The endpoint's watch thread. A suspended connection leaves the server's event loop and neither
// times out nor notices its caller's end there
// (https://www.gnu.org/software/libmicrohttpd/manual/html_node/microhttpd_002dflow.html), so this
// thread waits on one set for two things: a relaying request's caller hanging up, and the
// strangers' deadlines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "control/connection_limits.h"

namespace shell::control {

class PeerWatch {
 public:
  // `hung_up` hears the relay id of a caller that can no longer hear its answer. The callers
  // connect to 127.0.0.1:`port`.
  PeerWatch(std::uint16_t port, Strangers& strangers, std::function<void(std::uint64_t id)> hung_up)
      : m_port(port), m_strangers(strangers), m_hung_up(std::move(hung_up)) {}
  ~PeerWatch() { stop(); }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Makes the watch set, before any connection can come; false when it cannot be made.
  bool open();
  // Starts the thread, once open.
  void start();
  // Ends the thread; nothing is cut or abandoned after it returns.
  void stop();
  // A new deadline to keep (the first stranger since there were none).
  void wake();

  // Relay `id`'s caller is on `fd` (-1: not known) until unwatch_relay, which comes before the
  // connection is resumed: from then on the server may close the descriptor.
  void watch_relay(std::uint64_t id, int fd);
  void unwatch_relay(std::uint64_t id);

 private:
  void run();
  bool caller_still_listens(std::uint64_t id, std::uint32_t events);

  const std::uint16_t m_port;
  Strangers& m_strangers;
  const std::function<void(std::uint64_t)> m_hung_up;
  UniqueFd m_set;
  UniqueFd m_wake;
  std::atomic<bool> m_ending{false};
  std::mutex m_mutex;
  std::map<std::uint64_t, int> m_watched;  // relay id, the caller's descriptor; under m_mutex
  std::thread m_thread;
};

}  // namespace shell::control
