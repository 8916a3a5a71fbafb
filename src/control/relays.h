#pragma once
// The relays in flight: one entry per message handed to the hub page, settled exactly once by
// whichever comes first of the hub's reply, the relay's deadline, its caller going away, the hub
// page going away, or the end of the table. Nothing here knows HTTP or the hub page: the
// endpoint registers relays and hears their outcomes, the hub's commands settle them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/json.h"
#include "control/request.h"

namespace shell::control {

// Receives the outcome of one relay, once, on whichever thread settled it (the hub's reply, the
// relay's deadline, or the caller going away). It must not block.
using RelayDone = std::function<void(RelayOutcome)>;

class RelayTable {
 public:
  // `wait` is how long a relay waits for the hub's reply; one too long to add to the clock
  // means no limit.
  explicit RelayTable(std::chrono::milliseconds wait);
  // Ends the deadline thread; a relay still in flight fails.
  ~RelayTable();
  RelayTable(const RelayTable&) = delete;
  RelayTable& operator=(const RelayTable&) = delete;

  // Ids start at 1 and are never given twice.
  std::uint64_t next_id() { return ++m_next_id; }
  // Relay `id` is in flight from now until it is settled; `done` hears how.
  void add(std::uint64_t id, RelayDone done);
  // The hub page's reply; nothing when it replied with nothing.
  void reply(std::uint64_t id, std::optional<Json> answer);
  // The relay fails now: its caller went away, or its message could not be delivered.
  void abandon(std::uint64_t id);
  // Every relay in flight fails now: the hub page went away with all of them.
  void abandon_all();
  std::size_t in_flight() const;

  using Clock = std::chrono::steady_clock;
  // When a relay made at `now` that waits `wait` fails: nothing when that lies past the end of
  // the clock.
  static std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::milliseconds wait);

 private:
  struct Pending {
    RelayDone done;
    std::optional<Clock::time_point> deadline;
  };
  // Dropped without a word when `id` is settled already, or never was.
  void settle(std::uint64_t id, RelayOutcome outcome);
  void expire();  // the deadline thread

  const std::chrono::milliseconds m_wait;
  std::atomic<std::uint64_t> m_next_id{0};
  mutable std::mutex m_mutex;
  std::map<std::uint64_t, Pending> m_pending;
  std::set<std::pair<Clock::time_point, std::uint64_t>> m_deadlines;
  std::condition_variable m_deadline_changed;
  std::thread m_deadline_thread;  // started with the first relay that has a deadline
  bool m_ending = false;
};

}  // namespace shell::control
