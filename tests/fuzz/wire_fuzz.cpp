// Fuzzes what a web process can send the shell, as the command transport decodes it: a message
// name, parameters of any GVariant type in any serialized form (normal or not: they come from a
// process that may be a page's), and descriptors beside them. The input is
//
//   byte 0   the parameters' type, from kTypes (with 0x80 set: the rest is GVariant text, made
//            into serialized bytes first, so that well-formed messages are easy to reach)
//   byte 1   the descriptors, from FdMode
//   name     up to the first NUL
//   rest     the parameters (none for the last type)
//
// and every decoded message is checked against what the dispatcher and the file commands rely
// on: a call only of its own name, header names in lower case, bytes only from a sealed memory
// file of the size the call says, no descriptor kept after the message is gone.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/gobject.h"
#include "base/text.h"
#include "platform/transport/call_decoding.h"
#include "platform/transport/wire.h"

namespace {

using namespace shell;
using namespace shell::platform;

[[noreturn]] void violated(const char* what, std::string_view detail = "") {
  std::fprintf(stderr, "invariant violated: %s: %s\n", what, utf8_lossy(detail).c_str());
  std::abort();
}

// The wire's types first, then near misses; nullptr: a message without parameters.
constexpr const char* kTypes[] = {
    wire::kCallType, wire::kBatch.type, wire::kTaken.type, "(msst)", "(sstb)", "s", "(ss)", "v", "ay", "()", nullptr};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

enum FdMode : std::uint8_t { kNone, kSealed, kWrongSize, kUnsealed, kWriteOnlySealed, kTwo, kModes };

// The size a call says its bytes have, when its parameters are a call's.
std::uint64_t declared_size(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kCallType))) return 0;
  GVariant* size = g_variant_get_child_value(params, 2);
  const std::uint64_t n = g_variant_get_uint64(size);
  g_variant_unref(size);
  return n;
}

// A memory file of `size` bytes of `fill`, sealed as `mode` says.
int memory_file(std::uint64_t size, FdMode mode, char fill) {
  const int fd = memfd_create("fuzz-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::string bytes(static_cast<std::size_t>(size), fill);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  if (mode == kSealed || mode == kWrongSize || mode == kTwo) {
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  } else if (mode == kWriteOnlySealed) {
    fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE);
  }
  return fd;
}

GRef<GUnixFDList> descriptors(FdMode mode, std::uint64_t declared) {
  if (mode == kNone) return {};
  // Sizes the fuzzer cannot make small are no good for a file: a small one of the wrong size.
  std::uint64_t size = declared <= (1u << 16) ? declared : 16;
  if (mode == kWrongSize) size += 1;
  auto list = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
  for (int i = 0; i < (mode == kTwo ? 2 : 1); ++i) {
    const int fd = memory_file(size, mode, 'q');
    if (fd < 0) continue;
    (void)g_unix_fd_list_append(list.get(), fd, nullptr);  // duplicates it
    ::close(fd);
  }
  return list;
}

void check_call(const char* name, GVariant* params, GUnixFDList* fds, FdMode mode) {
  auto read = read_call(name, params, fds);
  const bool call_type = params && g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kCallType));
  if (!read) {
    const std::string& e = read.error();
    if (!call_type && e != "malformed call") violated("a message of another type not refused as malformed", e);
    if (e != "malformed call" && e != "expected raw bytes" && !e.starts_with("invalid headers for command `") &&
        !e.starts_with("the bytes could not be taken")) {
      violated("unexpected failure", e);
    }
    return;
  }
  if (!call_type) violated("a message of another type read as a call");
  const Invocation& call = read->call;
  if (call.command != name) violated("a call of another name", call.command);
  for (const auto& [header, value] : call.headers) {
    if (ascii_lower(header) != header) violated("a header name not in lower case", header);
  }
  gboolean has_bytes = FALSE;
  g_variant_get_child(params, 3, "b", &has_bytes);
  const std::uint64_t size = declared_size(params);
  if (has_bytes) {
    if (read->json_text) violated("a call with bytes kept its JSON text");
    if (!call.raw) violated("a call with bytes has none");
    if (call.raw->size() != size) violated("bytes of another size than the call says");
    if (size > 0 && mode != kSealed) violated("bytes taken from a file that is not one sealed file of their size");
    if (size > 0) {
      const auto bytes = call.raw->text();
      if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](char c) { return c != 'q'; })) {
        violated("bytes that are not the file's");
      }
    }
  } else {
    if (call.raw) violated("bytes for a call without any");
    if (read->json_text) {
      gsize length = 0;
      const gchar* json = g_variant_get_string(read->json_text.get(), &length);
      if (length > (1u << 20)) return;
      auto args = decode_args(name, std::string_view(json, length));
      if (!args && !args.error().starts_with("invalid args for command `" + std::string(name) + "`: ")) {
        violated("an argument refused with another text", args.error());
      }
    }
  }
}

void check_batch(const char* name, GVariant* params) {
  const auto batch = read_batch(name, params);
  const bool is_batch = wire::is(name, params, wire::kBatch);
  if (batch.has_value() != is_batch) violated(batch ? "a batch of another message" : "a batch not read");
  if (!batch) return;
  GVariant* args = g_variant_get_child_value(params, 1);
  const std::size_t count = g_variant_n_children(args);
  if (batch->args.size() != count) violated("a batch of another number of calls");
  for (std::size_t i = 0; i < count; ++i) {
    gsize length = 0;
    GVariant* arg = g_variant_get_child_value(args, i);
    const gchar* text = g_variant_get_string(arg, &length);
    if (batch->args[i] != std::string_view(text)) violated("a batch argument read as another text", text);
    const bool fits = length <= kDecodeInline;
    const auto decoded = decode_batch_arg(batch->command, batch->args[i]);
    if (decoded.ok() && (!fits || !parse_json(std::string_view(text, length)))) {
      violated("a batch argument decoded that must not be", text);
    }
    g_variant_unref(arg);
  }
  g_variant_unref(args);
}

// The lowest descriptor number free: a descriptor kept by mistake takes it.
int lowest_free() {
  const int fd = ::dup(2);
  ::close(fd);
  return fd;
}

void decode(const std::uint8_t* data, std::size_t size) {
  const bool text_form = data[0] & 0x80;
  const char* type = kTypes[(data[0] & 0x7f) % kTypeCount];
  const auto mode = static_cast<FdMode>(data[1] % kModes);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string name(rest.substr(0, nul));
  const std::string_view body = rest.substr(nul + 1);

  GVariantPtr params;
  if (type) {
    // Whatever the form, the parameters reach the decoding as bytes from another process do:
    // serialized, and not trusted to be in normal form.
    GBytesPtr bytes;
    if (text_form) {
      const std::string text(body);
      GVariant* parsed = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, nullptr);
      if (!parsed) return;  // a reference of our own already, not a floating one
      bytes.reset(g_variant_get_data_as_bytes(parsed));
      g_variant_unref(parsed);
    } else {
      bytes.reset(g_bytes_new(body.data(), body.size()));
    }
    params.reset(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes.get(), FALSE)));
  }
  {
    const GRef<GUnixFDList> fds = descriptors(mode, declared_size(params.get()));
    const auto ticket = taken_ticket(name.c_str(), params.get());
    if (ticket.has_value() != wire::is(name.c_str(), params.get(), wire::kTaken))
      violated("a ticket of another message");
    check_batch(name.c_str(), params.get());
    check_call(name.c_str(), params.get(), fds.get(), mode);
  }
}

}  // namespace

// GLib's slice allocator keeps the memory it hands out in caches of its own, which libFuzzer
// takes for a leak in every run and searches the heap for (a hundredfold slower): plain malloc.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("G_SLICE", "always-malloc", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int before = lowest_free();
  decode(data, size);
  // A descriptor the libraries open once, on their first use of something, is theirs; one kept
  // again by the same message is a leak.
  if (lowest_free() != before) {
    const int again = lowest_free();
    decode(data, size);
    if (lowest_free() != again) violated("a descriptor kept after the message was gone");
  }
  return 0;
}
