#pragma once
// Reading the members of a command's JSON argument, with the texts pages get when a member is
// missing or has the wrong shape:
//   "command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <what was wrong>"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/command.h"
#include "base/json.h"
#include "base/result.h"

namespace shell {

// Descriptions in the style of the JSON reader: "invalid type: string \"x\", expected a boolean".
std::string invalid_type(const Json& got, std::string_view expected);

class ArgReader {
 public:
  explicit ArgReader(const Invocation& call) : m_call(call) {}

  // Required members.
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  // Optional members: missing or null give nothing.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<Json>> optional_any(std::string_view key) const;

  // The member's JSON value for a custom decoder; nothing when it is missing or null and
  // `required` is false. Also reports a member given twice.
  Result<const Json*> member(std::string_view key, bool required) const;

  // Wraps a decoder's description into the invalid-args text for `key`.
  Error invalid(std::string_view key, std::string_view description) const;

  // A required member that `decode(document, member)` reads into a structure; a null member
  // counts as a missing one, and the decoder's failure is told as invalid args for `key`.
  template <typename Decode>
  auto structure(std::string_view key, Decode decode) const
      -> decltype(decode(std::declval<const JsonDocument&>(), std::declval<const Json&>())) {
    const Json* found = SHELL_TRY(member(key, true));
    if (found->is_null()) return fail("command " + m_call.command + " missing required key " + std::string(key));
    auto decoded = decode(*m_call.args, *found);
    if (!decoded) return invalid(key, decoded.error());
    return decoded;
  }

 private:
  const Invocation& m_call;
};

}  // namespace shell
