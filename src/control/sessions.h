#pragma once
// The endpoint's sessions: MCP sessions (made by `initialize`, named by the endpoint) and control
// sessions ("control:" and the name a tool gave). Each kind keeps at most kMaxSessions, the least
// recently used going first: tools name control sessions as they like, so without a bound a
// caller could grow the table for as long as it sends names.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::control {

inline constexpr std::size_t kMaxSessions = 32;  // of each kind, MCP and control
inline constexpr std::string_view kControlPrefix = "control:";

class SessionTable {
 public:
  // A new MCP session: 16 random bytes in hexadecimal.
  Result<std::string> open_mcp();
  // Control session `id`, opened if it is not open yet.
  void open_control(const std::string& id);
  bool has(const std::string& id) const;
  // Marks `id` as used now.
  void touch(const std::string& id);
  bool drop(const std::string& id);
  void clear();
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  void make_room_for(const std::string& id);  // under m_mutex

  mutable std::mutex m_mutex;
  std::map<std::string, Clock::time_point> m_sessions;  // id, last use
};

}  // namespace shell::control
