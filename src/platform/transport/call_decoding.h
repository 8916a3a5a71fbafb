#pragma once
// What a page's web process sends the shell, read as the command transport reads it: the wire's
// messages (platform/wire.h) by name, GVariant parameters and descriptors, with GLib and GIO only
// and no engine, so that it can be tested and fuzzed apart from it. A web process that a page
// took over can send anything in any of these; nothing here trusts any of it.

#include <gio/gunixfdlist.h>
#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blob.h"
#include "base/command.h"
#include "base/gobject.h"
#include "base/json.h"
#include "base/result.h"

namespace shell::platform {

// Arguments up to this size are decoded at once on the main thread; larger ones on a worker, so
// a page cannot freeze every window by sending a huge one. A batch takes none larger.
inline constexpr gsize kDecodeInline = 64 * 1024;
// The most a call's headers may hold.
inline constexpr gsize kMaxHeaders = 64 * 1024;

// The ticket of a page's word that it took the bytes of an answer; nothing for any other message.
std::optional<guint64> taken_ticket(const char* name, GVariant* params);

// Calls of one command sent together, each with its JSON argument as text, as the message's
// parameters hold it (valid while they are), to be decoded one at a time with decode_batch_arg.
struct BatchMessage {
  std::string command;
  std::vector<std::string_view> args;
};
// Nothing when the message is not a batch.
std::optional<BatchMessage> read_batch(const char* name, GVariant* params);
// One argument of a batch: as decode_args, and none larger than kDecodeInline.
Result<JsonDocument> decode_batch_arg(std::string_view command, std::string_view json);

// One call of the command it is named after: its headers and its bytes taken (a memory file that
// its sender can no longer change or shrink), its JSON argument still text, as the message holds
// it (nothing when the page sent none), to be decoded with decode_args.
struct CallMessage {
  Invocation call;
  GVariantPtr json_text;
};
// "malformed call" for parameters of another type; a failure for headers that cannot be read or
// bytes that are not what the call says.
Result<CallMessage> read_call(const char* name, GVariant* params, GUnixFDList* fds);

// A call's JSON argument; "invalid args for command `NAME`: " and why, when it is not one.
Result<JsonDocument> decode_args(std::string_view command, std::string_view json);

}  // namespace shell::platform
