#pragma once
// What a command call looks like once it has crossed from a page to the shell, and how it is
// answered.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/blob.h"
#include "base/host.h"
#include "base/json.h"
#include "base/result.h"

namespace shell {

struct Invocation {
  std::string command;
  std::string window;                          // label of the calling window
  std::optional<JsonDocument> args;            // the JSON argument; absent when the page sent none
  std::optional<Blob> raw;                     // the raw body of a raw-body call
  std::map<std::string, std::string> headers;  // request headers, names in lower case

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// A command's success value: JSON, or raw bytes.
using Answer = std::variant<Json, Blob>;
using Reply = Result<Answer>;

// Answers one call, exactly once, from any thread. A responder that is dropped unanswered
// answers with an error, so no page promise is left hanging by a program fault.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}

  void operator()(Reply reply) const {
    if (!m_state) return;
    Sink sink;
    {
      std::lock_guard lock(m_state->mutex);
      sink = std::move(m_state->sink);
      m_state->sink = nullptr;
    }
    if (sink) sink(std::move(reply));
  }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (sink) sink(fail("the command ended without an answer"));
    }
    std::mutex mutex;
    Sink sink;
  };
  std::shared_ptr<State> m_state;
};

// Who may call what. Each command applies its rule after its arguments were decoded.
inline Result<> account_gate(bool account_flag) {
  if (!account_flag) return fail(ErrorKind::Off, "this build has no sign-in");
  return {};
}
inline Result<> suite_gate(bool suite_flag) {
  if (!suite_flag) return fail(ErrorKind::Off, "not the suite");
  return {};
}
inline Result<> hub_gate(bool suite_flag, std::string_view caller) {
  SHELL_TRY(suite_gate(suite_flag));
  if (caller != kMainWindow) return fail(ErrorKind::NotAllowed, "only the hub");
  return {};
}

}  // namespace shell
