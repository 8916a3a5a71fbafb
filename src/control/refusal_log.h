#pragma once
// The requests the endpoint refused before they reached the hub, for the hub to show the person:
// how many, and the most recent ones. Bounded, whatever callers send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace shell::control {

// How many refused requests are remembered, newest last.
inline constexpr std::size_t kRefusalsKept = 20;

// Why a request was refused before it reached the hub.
struct Refusal {
  std::uint64_t seq = 0;   // 1 for the endpoint's first refusal, then 2, ...
  std::int64_t at_ms = 0;  // wall-clock time, milliseconds since 1970
  int status = 0;          // 401 or 403
  std::string reason;      // "no token", "old token", "wrong token", "web page", "wrong host"
};

class RefusalLog {
 public:
  void note(int status, std::string reason);
  std::uint64_t count() const;
  std::vector<Refusal> recent() const;  // oldest first

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_count = 0;
  std::deque<Refusal> m_recent;
};

}  // namespace shell::control
