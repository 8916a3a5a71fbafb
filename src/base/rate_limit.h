#pragma once
// A token bucket: up to `burst` events at once, then `per_second` on average. Not thread-safe;
// its owner keeps it on one thread.

#include <algorithm>
#include <chrono>

namespace shell {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(double burst, double per_second) : m_burst(burst), m_per_second(per_second), m_tokens(burst) {}

  // Whether an event at `now` is within the rate; one that is uses up its share.
  bool take(Clock::time_point now) {
    if (m_last != Clock::time_point{}) {
      const double elapsed = std::chrono::duration<double>(now - m_last).count();
      m_tokens = std::min(m_burst, m_tokens + std::max(0.0, elapsed) * m_per_second);
    }
    m_last = now;
    if (m_tokens < 1.0) return false;
    m_tokens -= 1.0;
    return true;
  }

 private:
  double m_burst;
  double m_per_second;
  double m_tokens;
  Clock::time_point m_last{};
};

}  // namespace shell
