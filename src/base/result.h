#pragma once
// Failures travel as values: a Result holds either a value or one line of error text.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_value.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(m_value); }
  const T& value() const& { return check(), std::get<0>(m_value); }
  T&& value() && { return check(), std::get<0>(std::move(m_value)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    if (ok()) std::abort();
    return std::get<1>(m_value).text;
  }
  Error take_error() && { return std::get<1>(std::move(m_value)); }

 private:
  void check() const {
    if (!ok()) std::abort();  // a program fault: the caller did not test the result
  }
  std::variant<T, Error> m_value;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}

  bool ok() const { return !m_error; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    if (ok()) std::abort();
    return m_error->text;
  }
  Error take_error() && { return std::move(*m_error); }

 private:
  std::optional<Error> m_error;
};

}  // namespace shell

// Propagates a failed Result out of the enclosing function, which must return a Result.
#define SHELL_TRY(expr)                                   \
  do {                                                    \
    if (auto shell_try_ = (expr); !shell_try_.ok())       \
      return std::move(shell_try_).take_error();          \
  } while (0)
