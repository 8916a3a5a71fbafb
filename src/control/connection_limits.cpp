/*
 * Derives connection caps from the process's descriptor limit and tracks connections that have not
 * shown the token. New peers join at the tail, so both the cap and the deadline cut from the
 * front. A peer's stored list position is valid only while its stranger flag is set; the mutex
 * guards both.
 */
#include "control/connection_limits.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace shell {
namespace control {

ConnectionCaps current_caps() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_caps(1024);
  return connection_caps(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur);
}

bool Strangers::add(Peer& peer) {
  std::lock_guard lock(m_mutex);
  const bool first = m_list.empty();
  peer.in_strangers = m_list.insert(m_list.end(), &peer);
  if (m_list.size() > m_cap) cut(*m_list.front());
  return first;
}

void Strangers::trust(Peer& peer) {
  std::lock_guard lock(m_mutex);
  // A peer already cut has left the list, and erasing its stale iterator would be undefined
  // behaviour.
  if (!peer.stranger) return;
  m_list.erase(peer.in_strangers);
  peer.stranger = false;
}

void Strangers::remove(Peer& peer) {
  std::lock_guard lock(m_mutex);
  if (peer.stranger) m_list.erase(peer.in_strangers);
  peer.stranger = false;
}

std::optional<std::chrono::milliseconds> Strangers::cut_overdue() {
  std::lock_guard lock(m_mutex);
  const auto now = Peer::Clock::now();
  while (!m_list.empty() && m_list.front()->accepted + kStrangerDeadline <= now) cut(*m_list.front());
  if (m_list.empty()) return std::nullopt;
  const auto left = m_list.front()->accepted + kStrangerDeadline - now;
  // The cast rounds down; the added millisecond keeps a wait from ending early: 2.4 ms left gives
  // 3.
  return std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
}

void Strangers::cut(Peer& peer) {
  if (peer.fd >= 0) ::shutdown(peer.fd, SHUT_RDWR);
  m_list.erase(peer.in_strangers);
  peer.stranger = false;
}

}  // namespace control

ConnectionCaps connection_caps(std::uint64_t descriptor_limit) {
  // A quarter of the descriptors, and at least 256, stay for everything else: the person's files
  // and the calls that carry bytes, the windows and their web processes, the libraries' own.
  const std::uint64_t reserved = std::max<std::uint64_t>(256, descriptor_limit / 4);
  // A limit of 1024 leaves 768 connections, 384 of them strangers; a limit of 200 leaves no room,
  // yet the clamp grants 16 and 8.
  const std::uint64_t room = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
  ConnectionCaps caps;
  caps.connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, control::kMaxConnections));
  caps.strangers = caps.connections / 2;
  return caps;
}

}  // namespace shell
