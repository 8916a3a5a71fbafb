#include "platform/transport/call_decoding.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "base/gerror.h"
#include "base/text.h"
#include "base/transport.h"
#include "platform/transport/wire.h"

namespace shell::platform {
namespace {

// Bytes from the page: a memory file that the sender can no longer change or shrink, of the size
// the call says; no file for no bytes.
Result<Blob> adopt_bytes(GUnixFDList* fds, guint64 size) {
  if (size == 0) return Blob{};
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return fail("expected raw bytes");
  GError* raw_error = nullptr;
  UniqueFd fd(g_unix_fd_list_get(fds, 0, &raw_error));  // a duplicate, which may find no descriptor left
  const GErrorPtr error(raw_error);
  if (!fd) return from_gerror(error.get(), "the bytes could not be taken", "no descriptor");
  const int seals = fcntl(fd.get(), F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) ||
      fstat(fd.get(), &st) != 0 || static_cast<guint64>(st.st_size) != size) {
    return fail("expected raw bytes");
  }
  return Blob::adopt(std::move(fd), size);
}

// The call's headers: a JSON object of texts (names in lower case); anything else in it is
// ignored. Fails when there are too many to read.
Result<> read_headers(Invocation& call, const gchar* headers) {
  const gsize size = headers ? std::strlen(headers) : 0;
  if (size > kMaxHeaders) return fail("invalid headers for command `" + call.command + "`: larger than 64 KiB");
  if (size == 0) return {};
  if (auto parsed = parse_json(headers); parsed && parsed->value.is_object()) {
    for (const auto& [name, value] : parsed->value.items()) {
      if (value.is_string()) call.headers[ascii_lower(name)] = value.get<std::string>();
    }
  }
  return {};
}

}  // namespace

std::optional<guint64> taken_ticket(const char* name, GVariant* params) {
  if (!wire::is(name, params, wire::kTaken)) return std::nullopt;
  return g_variant_get_uint64(params);
}

std::optional<BatchMessage> read_batch(const char* name, GVariant* params) {
  if (!wire::is(name, params, wire::kBatch)) return std::nullopt;
  const gchar* command = nullptr;
  GVariantIter* raw_args = nullptr;
  g_variant_get(params, "(&sas)", &command, &raw_args);
  const GOwned<GVariantIter, g_variant_iter_free> args(raw_args);
  BatchMessage batch{command, {}};
  batch.args.reserve(g_variant_iter_n_children(args.get()));
  const gchar* json = nullptr;
  while (g_variant_iter_next(args.get(), "&s", &json)) batch.args.emplace_back(json);
  return batch;
}

Result<JsonDocument> decode_batch_arg(std::string_view command, std::string_view json) {
  if (json.size() > kDecodeInline) return fail(invalid_args(command, "larger than 64 KiB in a batch"));
  return decode_args(command, json);
}

Result<CallMessage> read_call(const char* name, GVariant* params, GUnixFDList* fds) {
  if (!name || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kCallType))) return fail("malformed call");
  // Member by member: a format string would be read again for every call.
  const GVariantPtr json_maybe(g_variant_get_child_value(params, 0));
  const GVariantPtr headers(g_variant_get_child_value(params, 1));
  const GVariantPtr size(g_variant_get_child_value(params, 2));
  const GVariantPtr has_bytes(g_variant_get_child_value(params, 3));
  CallMessage out;
  out.call.command = name;
  SHELL_TRY(read_headers(out.call, g_variant_get_string(headers.get(), nullptr)));
  if (g_variant_get_boolean(has_bytes.get())) {
    out.call.raw = SHELL_TRY(adopt_bytes(fds, g_variant_get_uint64(size.get())));
  } else {
    out.json_text.reset(g_variant_get_maybe(json_maybe.get()));  // null when the page sent no argument
  }
  return out;
}

Result<JsonDocument> decode_args(std::string_view command, std::string_view json) {
  if (json.size() > kMaxJsonArgument) return fail(invalid_args(command, kJsonArgumentTooLarge));
  auto doc = parse_json(json);
  if (!doc) return fail(invalid_args(command, doc.error()));
  return std::move(*doc);
}

}  // namespace shell::platform
