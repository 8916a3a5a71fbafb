#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre-release][+build]) and their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata, which takes no part in precedence

  // Precedence: numbers first, then a release above its pre-releases, then the pre-release
  // identifiers one by one (numeric ones by value and below alphanumeric ones, which compare
  // as ASCII; more identifiers rank higher when all before are equal).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// Nothing for anything that is not a valid semantic version: leading zeros, empty identifiers,
// numbers beyond 64 bits, a "v" in front, white space.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace shell
