#pragma once
// JSON reading with the strictness the shell's files and commands need.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace shell {

// Member order is kept, so what the shell writes follows the order it builds.
using Json = nlohmann::ordered_json;

struct JsonDocument {
  Json value;
  // Members named twice in one object: the JSON pointer of that object and the member name.
  // The value keeps the last occurrence.
  std::vector<std::pair<std::string, std::string>> duplicates;

  bool has_duplicate(std::string_view object_pointer, std::string_view member) const;
};

// Parses one JSON document; white space may surround it, anything else after it is an error.
// Nesting deeper than `max_depth` containers is refused, so hostile input cannot exhaust the stack
// of code that walks the result.
Result<JsonDocument> parse_json(std::string_view text, std::size_t max_depth = 256);

// Compact serialisation; invalid UTF-8 in strings is replaced rather than thrown on.
std::string to_json_text(const Json& value);

// How a JSON value is described in decoding errors: `string "abc"`, `integer 3`, `null`...
std::string describe_json(const Json& value);

}  // namespace shell
