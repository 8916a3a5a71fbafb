/*
 * Counts bytes against a fixed limit under one mutex. take() waits on a condition variable that
 * shrink_to() and release() signal, while grow() never waits. Each non-empty hold shares the
 * state, so it can still give bytes back after the budget object is gone.
 */
#include "base/budget.h"

namespace shell {

struct ByteBudget::Hold::State {
  explicit State(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::mutex mutex;
  std::condition_variable returned;
  std::size_t used = 0;
};

ByteBudget::ByteBudget(std::size_t limit) : m_state(std::make_shared<Hold::State>(limit)) {}

std::optional<ByteBudget::Hold> ByteBudget::take(std::size_t n, std::chrono::milliseconds wait) {
  Hold::State& s = *m_state;
  if (n > s.limit) return std::nullopt;
  std::unique_lock lock(s.mutex);
  // Since `used` never exceeds `limit`, subtracting cannot wrap, whereas adding `n` could. With a
  // limit of 100 and 70 used, 30 passes and 31 waits.
  if (!s.returned.wait_for(lock, wait, [&] { return s.limit - s.used >= n; })) return std::nullopt;
  s.used += n;
  return Hold(m_state, n);
}

std::size_t ByteBudget::limit() const { return m_state->limit; }

std::size_t ByteBudget::in_use() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->used;
}

bool ByteBudget::Hold::grow(std::size_t n) {
  if (!m_state) return false;
  std::lock_guard lock(m_state->mutex);
  if (m_state->limit - m_state->used < n) return false;
  m_state->used += n;
  m_size += n;
  return true;
}

void ByteBudget::Hold::shrink_to(std::size_t n) {
  if (!m_state || n >= m_size) return;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->used -= m_size - n;
  }
  m_size = n;
  // Waiters may want different amounts, so all of them wake and test again.
  m_state->returned.notify_all();
}

void ByteBudget::Hold::release() {
  if (!m_state) return;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->used -= m_size;
  }
  // Must come before the reset, which may free the state.
  m_state->returned.notify_all();
  m_state.reset();
  m_size = 0;
}

ByteBudget::Hold::~Hold() { release(); }

ByteBudget::Hold::Hold(Hold&& other) noexcept : m_state(std::move(other.m_state)), m_size(other.m_size) {
  other.m_size = 0;
}

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    m_state = std::move(other.m_state);
    m_size = other.m_size;
    other.m_size = 0;
  }
  return *this;
}

}  // namespace shell
