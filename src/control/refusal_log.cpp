/*
 * Keeps a running count of refusals and a bounded queue of the latest, all under one mutex.
 */
#include "control/refusal_log.h"

#include <chrono>

namespace shell::control {

void RefusalLog::note(int status, std::string reason) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(m_mutex);
  m_recent.push_back(Refusal{++m_count, std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), status,
                             std::move(reason)});
  // The 21st refusal pushes out seq 1, while the count goes on to 21.
  if (m_recent.size() > kRefusalsKept) m_recent.pop_front();
}

std::uint64_t RefusalLog::count() const {
  std::lock_guard lock(m_mutex);
  return m_count;
}

std::vector<Refusal> RefusalLog::recent() const {
  std::lock_guard lock(m_mutex);
  return {m_recent.begin(), m_recent.end()};
}

}  // namespace shell::control
