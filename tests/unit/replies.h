#pragma once
// Command replies as comparable texts, for tests of commands.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/command.h"
#include "base/json.h"

namespace shell::testing_support {

// The JSON, "blob:" and the bytes, or "error: " and the text.
inline std::string show(const Reply& reply) {
  if (!reply) return "error: " + page_text(reply.failure());
  if (const Blob* blob = std::get_if<Blob>(&*reply))
    return "blob:" + (blob->text() ? std::string(*blob->text()) : "(unmapped)");
  return to_json_text(std::get<Json>(*reply));
}

inline std::string error_text(std::string_view text) { return "error: " + std::string(text); }

// What a page gets for a path outside what the person granted.
inline const std::string kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// A call from the main window with the argument {"path": path}.
inline Invocation path_call(std::string command, const std::string& path) {
  Invocation call;
  call.command = std::move(command);
  call.window = "main";
  call.args = JsonDocument{Json{{"path", path}}, {}};
  return call;
}

}  // namespace shell::testing_support
