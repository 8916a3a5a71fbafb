#pragma once
// Failures travel as values: a Result holds either a value or an Error, one line of text with
// the kind of failure it is.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace shell {

// The kinds of failure a page tells apart. WindowTable get each as the code of their error, which also
// begins its text. The page's declarations (resources/tessarin-desktop.d.ts) list the codes.
enum class ErrorKind {
  Other,             // no code of its own
  NotAllowed,        // "not_allowed": the caller may not, or the path is not granted
  NotFound,          // "not_found"
  PermissionDenied,  // "permission_denied": the system refused
  Off,               // "off": not part of this build
  SignedOut,         // "signed_out"
  Network,           // "network": the service or the feed could not be reached or used
  Install,           // "install": an update could not be installed
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

inline Error fail(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

// The code of a kind, as pages see it ("not_allowed"); empty for Other.
std::string_view error_code(ErrorKind kind);

// The code a page gets for a failure without a kind of its own.
inline constexpr std::string_view kUncodedPageCode = "error";

// The code a page gets: the kind's, or "error" for Other.
std::string_view page_code(ErrorKind kind);

// The text a page gets: the code, ": " and the text ("not_allowed: only the hub"), or the text
// alone when the failure has no code.
std::string page_text(const Error& error);

// A value, or the failure `E` (an Error unless a caller needs another form, such as an errno
// value).
template <typename T = void, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : m_value(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_value.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(m_value); }
  const T& value() const& { return check(), std::get<0>(m_value); }
  T&& value() && { return check(), std::get<0>(std::move(m_value)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& failure() const {
    if (ok()) std::abort();
    return std::get<1>(m_value);
  }
  // The failure's text, without its code.
  const std::string& error() const requires std::is_same_v<E, Error> { return failure().text; }
  E take_error() && { return std::get<1>(std::move(m_value)); }

 private:
  void check() const {
    if (!ok()) std::abort();  // a program fault: the caller did not test the result
  }
  std::variant<T, E> m_value;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : m_error(std::move(error)) {}

  bool ok() const { return !m_error; }
  explicit operator bool() const { return ok(); }
  // Nothing to yield; SHELL_TRY uses it alike for every Result.
  void value() && {
    if (!ok()) std::abort();
  }

  const E& failure() const {
    if (ok()) std::abort();
    return *m_error;
  }
  const std::string& error() const requires std::is_same_v<E, Error> { return failure().text; }
  E take_error() && { return std::move(*m_error); }

 private:
  std::optional<E> m_error;
};

}  // namespace shell

// The value of a Result, or a return of its failure from the enclosing function, which must
// return a Result:
//   SHELL_TRY(write(file));
//   Fd folder = SHELL_TRY(open_folder(path));
// (A statement expression of GCC and Clang: its value is moved out before the Result goes.)
#define SHELL_TRY(expr)                                              \
  ({                                                                 \
    auto shell_try_ = (expr);                                        \
    if (!shell_try_.ok()) return std::move(shell_try_).take_error(); \
    std::move(shell_try_).value();                                   \
  })
