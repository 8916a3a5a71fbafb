/*
 * Holds each pending callback by relay id and, when its wait fits the clock, a (deadline, id) pair
 * in a sorted set. A reply, an abandonment or the deadline thread removes the entry under the
 * mutex, so only the first of them gets the callback. Callbacks run with the mutex released, since
 * one that used the table again would otherwise deadlock.
 */
#include "control/relays.h"

namespace shell::control {

RelayTable::RelayTable(std::chrono::milliseconds wait) : m_wait(wait) {}

RelayTable::~RelayTable() {
  {
    // Set under the mutex, so expire cannot test the flag and then miss the notification before it
    // waits.
    std::lock_guard lock(m_mutex);
    m_ending = true;
  }
  m_deadline_changed.notify_all();
  if (m_deadline_thread.joinable()) m_deadline_thread.join();
  abandon_all();
}

std::optional<RelayTable::Clock::time_point> RelayTable::deadline_after(Clock::time_point now,
                                                                        std::chrono::milliseconds wait) {
  // Compared in the wait's own unit: the time left on the clock, made milliseconds, is never
  // more than it is, whereas the wait made nanoseconds can pass what they hold.
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    // With 5.7 ms left the cast gives 5: a wait of 5 gets no deadline, a wait of 4 does.
    return std::nullopt;
  }
  return now + wait;
}

void RelayTable::add(std::uint64_t id, RelayDone done) {
  std::lock_guard lock(m_mutex);
  Pending pending{std::move(done), std::nullopt};
  if (auto deadline = deadline_after(Clock::now(), m_wait)) {
    pending.deadline = *deadline;
    m_deadlines.emplace(*pending.deadline, id);
    // The new thread blocks on the mutex until the relay is in m_pending too.
    if (!m_deadline_thread.joinable()) m_deadline_thread = std::thread([this] { expire(); });
    m_deadline_changed.notify_one();
  }
  m_pending.emplace(id, std::move(pending));
}

void RelayTable::reply(std::uint64_t id, std::optional<Json> answer) {
  settle(id, answer ? RelayOutcome{RelayOutcome::Kind::Answer, std::move(*answer)}
                    : RelayOutcome{RelayOutcome::Kind::NoAnswer, {}});
}

void RelayTable::abandon(std::uint64_t id) { settle(id, RelayOutcome{}); }

void RelayTable::abandon_all() {
  std::map<std::uint64_t, Pending> pending;
  {
    std::lock_guard lock(m_mutex);
    pending.swap(m_pending);
    m_deadlines.clear();
  }
  for (auto& [_, p] : pending) p.done(RelayOutcome{});
}

std::size_t RelayTable::in_flight() const {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

void RelayTable::settle(std::uint64_t id, RelayOutcome outcome) {
  RelayDone done;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return;  // settled already, or never was
    done = std::move(it->second.done);
    // Both containers must lose the relay together: expire looks up a deadline's id without
    // checking that it is found.
    if (it->second.deadline) m_deadlines.erase({*it->second.deadline, id});
    m_pending.erase(it);
  }
  done(std::move(outcome));
}

void RelayTable::expire() {
  std::unique_lock lock(m_mutex);
  while (!m_ending) {
    if (m_deadlines.empty()) {
      m_deadline_changed.wait(lock);
      continue;
    }
    // A copy, because settle may erase this element while the wait below still uses `when`.
    const auto [when, id] = *m_deadlines.begin();
    if (Clock::now() < when) {
      m_deadline_changed.wait_until(lock, when);
      continue;
    }
    m_deadlines.erase(m_deadlines.begin());
    auto it = m_pending.find(id);
    RelayDone done = std::move(it->second.done);
    m_pending.erase(it);
    lock.unlock();
    done(RelayOutcome{});
    lock.lock();
  }
}

}  // namespace shell::control
