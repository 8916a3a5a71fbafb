/*
 * Parses Minisign keys and signatures and checks an open file against them with libsodium. Both
 * parsers reduce their input to lines, decode the base64 lines to an exact byte count and split
 * the bytes into fields. Verification compares the key ids, then checks the file's own signature,
 * then the global one over the trusted comment, and stops at the first failure. The parsers check
 * form only, so a parsed signature proves nothing until verify_minisign succeeds.
 */
#include "updates/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace shell {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  // Idempotent and thread-safe; it fails only when the system has no random source, which
  // verification does not use.
  [[maybe_unused]] const int ready = sodium_init();
}

// Decodes padded base64, skipping blanks and line breaks. Given an end pointer, libsodium reports
// success even when it stops early at a character it cannot read, so that pointer must be compared
// with the end of the text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into the given text, so callers must keep the string from file_text alive while
// using them. A final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The file's text: the base64 of a Minisign file decodes to one that starts with its untrusted
// comment; anything else is taken as it stands.
std::string file_text(std::string_view text) {
  // A bare key line is valid base64 too, but its bytes do not begin with the untrusted comment, so
  // it comes back undecoded for the caller to decode.
  if (auto decoded = base64_decode(text)) {
    const std::string_view as_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (as_text.starts_with(untrusted_prefix)) return std::string(as_text);
  }
  return std::string(text);
}

// Succeeds only when the line decodes to exactly N bytes, plus two for the algorithm mark if
// `algorithm` is not empty. The mark is not compared with `algorithm`; it is handed back through
// `found_algorithm` for the caller to judge. A signature line has 2 + 72 = 74 bytes.
template <size_t N>
bool decode_exact(std::string_view line, std::array<std::uint8_t, N>& out, std::string_view algorithm = {},
                  std::string* found_algorithm = nullptr) {
  auto bytes = base64_decode(line);
  const size_t head = algorithm.empty() ? 0 : 2;
  if (!bytes || bytes->size() != head + N) return false;
  if (found_algorithm) found_algorithm->assign(reinterpret_cast<const char*>(bytes->data()), head);
  std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(head), bytes->end(), out.begin());
  return true;
}

// Null data with size zero means an empty file, which mmap would refuse; null data with another
// size means the mapping failed. The caller must tell the two apart.
struct Mapping {
  Mapping(int fd, size_t size) : size(size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, size, MADV_SEQUENTIAL);
    data = static_cast<const std::uint8_t*>(p);
  }
  ~Mapping() {
    if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
  }
  const std::uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace

std::string minisign_key_id(const std::array<std::uint8_t, 8>& id) {
  // Stored little-endian; Minisign prints it as a 64-bit number.
  std::string out;
  char buf[3];
  // Starts at the last byte; the index is unsigned, so it is tested before it is decremented.
  // Leading zeros stay: a last byte of 0x0A makes the text begin with "0A", and the result has 16
  // digits.
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  init_sodium();
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  // The key file: its untrusted comment, then the key line. A key line alone is accepted too.
  std::string_view line;
  if (!lines.empty() && lines[0].starts_with(untrusted_prefix)) {
    if (lines.size() >= 2) line = lines[1];
  } else if (lines.size() == 1) {
    line = lines[0];
  }
  // Eight bytes of key id, then the 32-byte Ed25519 key; with the mark, the line must decode to 42
  // bytes.
  std::array<std::uint8_t, 40> raw{};
  std::string algorithm;
  if (line.empty() || !decode_exact(line, raw, "Ed", &algorithm) || algorithm != "Ed")
    return fail("the update key is not a Minisign public key");
  MinisignKey key;
  std::copy_n(raw.begin(), 8, key.id.begin());
  std::copy_n(raw.begin() + 8, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  init_sodium();
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  const Error bad = fail("the update's signature is not a Minisign signature");
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) return bad;
  MinisignSignature sig;
  std::array<std::uint8_t, 72> raw{};
  std::string algorithm;
  if (!decode_exact(lines[1], raw, "Ed", &algorithm)) return bad;
  if (algorithm == "ED") sig.prehashed = true;
  else if (algorithm != "Ed") return fail("the update's signature uses an unknown algorithm");
  std::copy_n(raw.begin(), 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 8, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  if (!decode_exact(lines[3], sig.global_signature)) return bad;
  return sig;
}

Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& sig, int fd) {
  init_sodium();
  if (sig.key_id != key.id) {
    return fail("the update was signed with another key (" + minisign_key_id(sig.key_id) + ", not " +
                minisign_key_id(key.id) + ")");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the downloaded update cannot be read");

  bool valid = false;
  if (sig.prehashed) {
    // Hashed as it is read: reading in large blocks is quicker than faulting in a mapping.
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    std::vector<std::uint8_t> block(1 << 18);
    for (off_t offset = 0;;) {
      // pread takes its own offset, so hashing starts at byte 0 wherever the download left the
      // descriptor's position. A short read advances by what came, and zero marks the end.
      const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("the downloaded update cannot be read");
      if (n == 0) break;
      crypto_generichash_blake2b_update(&state, block.data(), static_cast<size_t>(n));
      offset += n;
    }
    std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> hash{};
    crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
    valid = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    // The legacy form signs the file itself, which Ed25519 needs whole.
    const Mapping file(fd, static_cast<size_t>(st.st_size));
    if (file.size != 0 && !file.data) return fail("the downloaded update cannot be read");
    valid = crypto_sign_verify_detached(sig.signature.data(), file.data, file.size, key.key.data()) == 0;
  }
  if (!valid) return fail("the update's signature does not match the downloaded file");

  // The global signature covers the file's signature and the trusted comment.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail("the update's signature has an altered trusted comment");
  return {};
}

}  // namespace shell
