#pragma once
// Command replies as comparable texts, for tests of commands.

#include <string>
#include <string_view>
#include <variant>

#include "base/command.h"
#include "base/json.h"

namespace shell::testing_support {

// The JSON, "blob:" and the bytes, or "error: " and the text.
inline std::string show(const Reply& reply) {
  if (!reply) return "error: " + reply.error();
  if (const Blob* blob = std::get_if<Blob>(&*reply)) return "blob:" + std::string(blob->text());
  return to_json_text(std::get<Json>(*reply));
}

inline std::string error_text(std::string_view text) { return "error: " + std::string(text); }

}  // namespace shell::testing_support
