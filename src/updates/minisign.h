#pragma once
// Minisign signatures (Ed25519), checked against the public key the build carries. Both forms
// Minisign writes are understood: the legacy one signs the file as it is ("Ed"), the default
// one signs its BLAKE2b-512 hash ("ED"). As Minisign does, the trusted comment is accepted only
// with a valid global signature over the file's signature and the comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as the build carries it: the base64 of a Minisign public key file. The file itself,
// or its key line alone, are accepted too.
Result<MinisignKey> parse_minisign_key(std::string_view text);
// The base64 of a Minisign signature file (as the update feed gives it), or the file itself.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the whole content of the open file `fd` (read from its start).
Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& signature, int fd);

// The key id as Minisign prints it (upper-case hexadecimal, most significant byte first).
std::string minisign_key_id(const std::array<std::uint8_t, 8>& id);

}  // namespace shell
