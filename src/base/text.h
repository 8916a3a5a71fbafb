#pragma once
// Byte-level text helpers shared by the modules: UTF-8 checks, percent decoding, ASCII case.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes "%" followed by two hexadecimal digits (either case) into one byte; every other byte,
// "+" included, is copied. A malformed escape gives nothing.
std::optional<std::string> percent_decode(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Writes a JSON string literal (quotes included) for UTF-8 text.
std::string json_quote(std::string_view text);

}  // namespace shell
