/*
 * Draws bytes from the kernel with getrandom and turns them into text with libsodium. make_token
 * runs the two in sequence, and is_token tests only the length and alphabet of the result.
 */
#include "control/token.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <sodium.h>

#include "base/blob.h"

namespace shell::control {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from `got` until all `n` are filled.
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("the system's random source failed: " + errno_text(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  // The length macro counts the terminating NUL: 32 bytes give 44 here, and 43 after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string hex(std::string_view bytes) {
  // libsodium writes a NUL as well: 16 bytes need 33 characters, cut to 32 below.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(out.size() - 1);
  return out;
}

Result<std::string> make_token() {
  auto bytes = random_bytes(32);
  if (!bytes) return bytes;
  return base64url(*bytes);
}

bool is_token(std::string_view text) {
  // 32 bytes in unpadded base64url.
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool same_secret(std::string_view given, std::string_view expected) {
  // The lengths must agree first, since sodium_memcmp reads expected.size() bytes from both.
  if (expected.empty() || given.size() != expected.size()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace shell::control
