#pragma once
// A number of bytes that many users draw on together, such as the memory that all answers in
// flight may hold at once. A hold gives its bytes back when it goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace shell {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit);

  class Hold {
   public:
    Hold() = default;  // holds nothing
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    std::size_t size() const { return m_size; }
    // Takes `n` bytes more, at once or not at all; never waits. Whether it did.
    bool grow(std::size_t n);
    // Gives back what it holds beyond `n` bytes.
    void shrink_to(std::size_t n);

   private:
    friend class ByteBudget;
    struct State;
    Hold(std::shared_ptr<State> state, std::size_t size) : m_state(std::move(state)), m_size(size) {}
    void release();
    std::shared_ptr<State> m_state;
    std::size_t m_size = 0;
  };

  // Takes `n` bytes, waiting up to `wait` for other holders to give back enough. Nothing when
  // they did not in time, or when `n` is more than the whole budget.
  std::optional<Hold> take(std::size_t n, std::chrono::milliseconds wait);
  std::size_t limit() const;
  std::size_t in_use() const;

 private:
  std::shared_ptr<Hold::State> m_state;
};

}  // namespace shell
