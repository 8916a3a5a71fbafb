/*
 * Looks up one member of a command's arguments, checks its JSON type and hands back a typed value
 * or the error text for the page. The typed readers all go through member, which settles missing,
 * null and duplicate keys, so they only judge the type.
 */
#include "base/args.h"

#include "base/transport.h"

namespace shell {

std::string invalid_type(const Json& got, std::string_view expected) {
  return "invalid type: " + describe_json(got) + ", expected " + std::string(expected);
}

Error ArgReader::invalid(std::string_view key, std::string_view description) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + m_call.command +
              "`: " + std::string(description));
}

// The pointer leads into the invocation's own document and is valid only as long as that is. A
// call without arguments, or with null for them, is treated as having no members.
Result<const Json*> ArgReader::member(std::string_view key, bool required) const {
  const Json* found = nullptr;
  if (m_call.args) {
    const Json& args = m_call.args->value;
    if (!args.is_object() && !args.is_null()) {
      return fail(invalid_args(m_call.command, invalid_type(args, "a map")));
    }
    if (args.is_object()) {
      auto it = args.find(std::string(key));
      if (it != args.end()) found = &*it;
    }
    // Checked before the null rule below, so a repeated key is an error even for an optional
    // member.
    if (found && m_call.args->has_duplicate("", key)) {
      return invalid(key, "duplicate field `" + std::string(key) + "`");
    }
  }
  // A required member that is present but null is returned as it is, so boolean reports a wrong
  // type for it, not a missing key.
  if (!found || (found->is_null() && !required)) {
    if (required && !found) return fail("command " + m_call.command + " missing required key " + std::string(key));
    return static_cast<const Json*>(nullptr);
  }
  return found;
}

Result<bool> ArgReader::boolean(std::string_view key) const {
  // With `required` true, success never carries a null pointer, so no check is needed.
  const Json* m = SHELL_TRY(member(key, true));
  if (!m->is_boolean()) return invalid(key, invalid_type(*m, "a boolean"));
  return m->get<bool>();
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const Json* m = SHELL_TRY(member(key, true));
  if (!m->is_string()) return invalid(key, invalid_type(*m, "a string"));
  return m->get<std::string>();
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
  const Json& v = *SHELL_TRY(member(key, true));
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Only negative integers get here: -1 is an invalid value, while 2.5 falls through as an invalid
  // type.
  if (v.is_number_integer()) return invalid(key, "invalid value: " + describe_json(v) + ", expected u64");
  return invalid(key, invalid_type(v, "u64"));
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  const Json* m = SHELL_TRY(member(key, false));
  if (!m) return std::optional<bool>{};
  if (!m->is_boolean()) return invalid(key, invalid_type(*m, "a boolean"));
  return std::optional<bool>(m->get<bool>());
}

Result<std::optional<Json>> ArgReader::optional_any(std::string_view key) const {
  const Json* m = SHELL_TRY(member(key, false));
  if (!m) return std::optional<Json>{};
  return std::optional<Json>(*m);
}

}  // namespace shell
