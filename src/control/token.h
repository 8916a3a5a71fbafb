#pragma once
// The endpoint's secrets: the token a tool shows, and session ids. Made from the system's random
// source only, and compared in time that does not depend on where a guess goes wrong.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell::control {

// Bytes from the system's random source; there is no weaker fallback.
Result<std::string> random_bytes(std::size_t n);
// 32 random bytes in unpadded base64url: 43 characters.
Result<std::string> make_token();
// Whether `text` has the form make_token gives.
bool is_token(std::string_view text);
std::string base64url(std::string_view bytes);
// Lower-case hexadecimal.
std::string hex(std::string_view bytes);

// Equal texts, compared over their whole length whatever the first difference, so that the time
// taken tells nothing about how much of a guess was right. An empty `expected` equals nothing.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace shell::control
