// The relay table: the relays in flight to the hub page, their deadlines, and how each is settled,
// without the HTTP endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "control/control.h"
#include "control/relays.h"

namespace shell {
namespace {

using control::RelayOutcome;
using namespace std::chrono_literals;

// What a relay table's callers heard, in the order they heard it.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, RelayOutcome::Kind>> outcomes;
  control::RelayDone of(std::uint64_t id) {
    return [this, id](RelayOutcome outcome) {
      {
        std::lock_guard lock(mutex);
        outcomes.emplace_back(id, outcome.kind);
      }
      changed.notify_all();
    };
  }
  // Waits (at most a minute) until `n` outcomes are in, then gives them all.
  std::vector<std::pair<std::uint64_t, RelayOutcome::Kind>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return outcomes.size() >= n; });
    return outcomes;
  }
};
using Kind = RelayOutcome::Kind;
using Heards = std::vector<std::pair<std::uint64_t, Kind>>;

// A hub that never answers: each relay fails at its deadline, oldest first; one the hub answered
// meanwhile keeps its answer.
TEST(RelayTable, UnansweredRelaysFailAtTheirDeadlinesInOrder) {
  Heard heard;
  control::RelayTable table(100ms);
  const std::uint64_t first = table.next_id(), second = table.next_id(), third = table.next_id();
  EXPECT_EQ(first, 1u);
  for (std::uint64_t id : {first, second, third}) table.add(id, heard.of(id));
  table.reply(second, Json::parse(R"({"result":2})"));
  EXPECT_EQ(heard.wait_for(3), (Heards{{second, Kind::Answer}, {first, Kind::Failure}, {third, Kind::Failure}}));
  EXPECT_EQ(table.in_flight(), 0u);
  table.reply(first, Json(1));  // too late: dropped
  EXPECT_EQ(heard.wait_for(3).size(), 3u);
}

// A caller that hangs up fails its relay at once; the hub's late reply then finds nobody. A wait
// too long to add to the clock means no deadline at all.
TEST(RelayTable, ACallerThatHangsUpEndsItsRelayNow) {
  Heard heard;
  control::RelayTable table(std::chrono::milliseconds::max());
  table.add(1, heard.of(1));
  table.add(2, heard.of(2));
  table.abandon(1);
  EXPECT_EQ(heard.wait_for(1), (Heards{{1, Kind::Failure}}));
  table.reply(1, Json(1));
  table.abandon(7);  // never was
  table.reply(2, std::nullopt);
  EXPECT_EQ(heard.wait_for(2), (Heards{{1, Kind::Failure}, {2, Kind::NoAnswer}}));
  EXPECT_EQ(table.in_flight(), 0u);
}

// A wait too long for the clock is no deadline, and nothing on the way there overflows (the
// unit tier runs under UndefinedBehaviorSanitizer too).
TEST(RelayTable, ADeadlinePastTheEndOfTheClockIsNone) {
  using Clock = control::RelayTable::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point start{}, late = Clock::time_point::max() - 1ms;
  const milliseconds longest = std::chrono::duration_cast<milliseconds>(Clock::duration::max());
  struct Case {
    Clock::time_point now;
    milliseconds wait;
    std::optional<Clock::time_point> deadline;
  };
  const std::vector<Case> cases = {
      {start, 120s, start + 120s},
      {start, -5ms, start - 5ms},
      {start, longest - 1ms, start + (longest - 1ms)},
      {start, longest, std::nullopt},
      {start, milliseconds::max(), std::nullopt},
      {start, milliseconds::max() / 2, std::nullopt},
      {late, 0ms, late},
      {late, 1ms, std::nullopt},
      {late, milliseconds::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    EXPECT_EQ(control::RelayTable::deadline_after(c.now, c.wait), c.deadline);
  }
}

// The hub page going away, and the end of the table when its endpoint's owner stops, fail every
// relay still in flight, once.
TEST(RelayTable, TheHubGoingAwayAndTheTablesEndFailWhatIsInFlight) {
  Heard heard;
  {
    control::RelayTable table(kRelayWait);
    table.add(1, heard.of(1));
    table.add(2, heard.of(2));
    table.abandon_all();
    EXPECT_EQ(table.in_flight(), 0u);
    table.add(3, heard.of(3));
    table.add(4, heard.of(4));
    table.reply(4, Json(4));
  }
  EXPECT_EQ(heard.wait_for(4), (Heards{{1, Kind::Failure}, {2, Kind::Failure}, {4, Kind::Answer}, {3, Kind::Failure}}));
}

}  // namespace
}  // namespace shell
