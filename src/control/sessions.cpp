/*
 * Keeps session ids with the time of their last use, both kinds in one map and told apart by the
 * control prefix. The public methods each take the mutex for their whole look at the map, and the
 * two that open sessions make room before they insert.
 */
#include "control/sessions.h"

#include <algorithm>

#include "control/token.h"

namespace shell::control {
namespace {

bool is_mcp_session_id(std::string_view id) { return !id.starts_with(kControlPrefix); }

}  // namespace

Result<std::string> SessionTable::open_mcp() {
  auto bytes = random_bytes(16);
  if (!bytes) return bytes;
  std::string id = hex(*bytes);
  std::lock_guard lock(m_mutex);
  make_room_for(id);
  m_sessions[id] = Clock::now();
  return id;
}

void SessionTable::open_control(const std::string& id) {
  std::lock_guard lock(m_mutex);
  // Opening an open session again returns before make_room_for, so it evicts nothing; it also
  // leaves the last use as it was.
  if (m_sessions.count(id)) return;
  make_room_for(id);
  m_sessions.emplace(id, Clock::now());
}

bool SessionTable::has(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  return m_sessions.count(id) != 0;
}

void SessionTable::touch(const std::string& id) {
  std::lock_guard lock(m_mutex);
  // An unknown id is ignored, so a touch cannot bring back a dropped session.
  if (auto it = m_sessions.find(id); it != m_sessions.end()) it->second = Clock::now();
}

bool SessionTable::drop(const std::string& id) {
  std::lock_guard lock(m_mutex);
  return m_sessions.erase(id) != 0;
}

void SessionTable::clear() {
  std::lock_guard lock(m_mutex);
  m_sessions.clear();
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(m_mutex);
  return m_sessions.size();
}

void SessionTable::make_room_for(const std::string& id) {
  const bool mcp = is_mcp_session_id(id);
  const auto same_kind = [mcp](const auto& entry) { return is_mcp_session_id(entry.first) == mcp; };
  if (static_cast<std::size_t>(std::count_if(m_sessions.begin(), m_sessions.end(), same_kind)) < kMaxSessions) {
    return;
  }
  auto oldest = m_sessions.end();
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (same_kind(*it) && (oldest == m_sessions.end() || it->second < oldest->second)) oldest = it;
  }
  // `oldest` is a real entry here: at least kMaxSessions entries matched the kind above.
  m_sessions.erase(oldest);
}

}  // namespace shell::control
