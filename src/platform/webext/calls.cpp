// Calls from the page to the shell, and their answers: the native send function behind
// window.__tessarinIpc, the bound on calls under way, and the outbox in which a page's answers to
// a batch of relayed messages wait to leave together.

#include <gio/gunixfdlist.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/transport.h"
#include "platform/webext/extension.h"
#include "platform/transport/wire.h"

namespace shell::webext {
namespace {

// A call waiting for its answer: the page's settle function, settle(true, value) or
// settle(false, text, code).
struct Pending {
  Value settle;
};

// Calls of the relay's fallback command that the page makes while it takes a batch of relayed
// messages leave together, in one message, once the batch is done: a burst of answers then costs
// the shell one message instead of one each. Only small JSON arguments without headers wait; any
// other call leaves at once. An outbox holds at most what one page's script can make in one
// batch's delivery: its own calls, never another page's.
struct Outbox {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Pending>> pending;
};
constexpr gsize kMaxWaitingArgument = 64 * 1024;

// What the extension keeps of one page's calls: how many are under way (sent and not yet
// answered; a batch is one message, and counts once), and the outbox while the page takes a
// relay. A page with neither is not kept.
struct CallsToShell {
  gsize under_way = 0;
  std::unique_ptr<Outbox> outbox;
};
std::map<guint64, CallsToShell> g_calls;

CallsToShell* calls_of(guint64 page_id) {
  const auto it = g_calls.find(page_id);
  return it == g_calls.end() ? nullptr : &it->second;
}

void forget_if_idle(guint64 page_id) {
  const auto it = g_calls.find(page_id);
  if (it != g_calls.end() && it->second.under_way == 0 && !it->second.outbox) g_calls.erase(it);
}

void call_leaves(guint64 page_id) { ++g_calls[page_id].under_way; }

// Whether the page may send another call: a page past the bound is told at once, before its
// bytes cost the shell a descriptor.
bool may_send(guint64 page_id) {
  const CallsToShell* calls = calls_of(page_id);
  return !calls || calls->under_way < max_calls_under_way();
}

void call_answered(guint64 page_id) {
  if (CallsToShell* calls = calls_of(page_id); calls && calls->under_way > 0) --calls->under_way;
  forget_if_idle(page_id);
}

// Resolves the call with `value`.
void resolve_with(const Pending& p, JSCValue* value) {
  Value::adopt(jsc_value_function_call(p.settle.get(), G_TYPE_BOOLEAN, TRUE, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

// Rejects the call with the shell's text and the failure's code.
void reject_with(const Pending& p, const char* code, const char* text) {
  Value::adopt(jsc_value_function_call(p.settle.get(), G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING, text, G_TYPE_STRING, code,
                                       G_TYPE_NONE));
}

// A failure of the transport itself: it has no code of its own.
void reject_with(const Pending& p, const char* text) { reject_with(p, kUncodedPageCode.data(), text); }

// Resolves with the JSON value `json`.
void resolve_with_json(const Pending& p, const char* json) {
  if (const auto v = Value::adopt(jsc_value_new_from_json(jsc_value_get_context(p.settle.get()), json))) {
    resolve_with(p, v.get());
  } else {
    reject_with(p, "the shell sent an unreadable answer");
  }
}

// Tells the shell that the page has the bytes of the answer `ticket`: the shell counts them
// against what answers in flight may hold until then.
void say_taken(WebKitWebPage* page, guint64 ticket) {
  if (ticket == 0) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(wire::kTaken.name, g_variant_new(wire::kTaken.type, ticket)), nullptr, nullptr,
      nullptr);
}

// Settles with the bytes of the answer, or the failure to read them.
void settle_with_bytes(WebKitWebPage* page, const Pending& p, const Value& bytes, guint64 ticket) {
  say_taken(page, ticket);
  if (bytes) {
    resolve_with(p, bytes.get());
  } else {
    reject_with(p, kUnreadableAnswer.data());
  }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  call_answered(webkit_web_page_get_id(page));
  const auto reply = GRef<WebKitUserMessage>::adopt(webkit_web_page_send_message_to_view_finish(page, result, nullptr));
  if (!reply) {
    // No handler for this page: a window without the bridge, or one that is closing.
    reject_with(*pending, kCallRefused.data());
    return;
  }
  JSCContext* ctx = jsc_value_get_context(pending->settle.get());
  const char* name = webkit_user_message_get_name(reply.get());
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (wire::is(name, params, wire::kOk)) {
    resolve_with_json(*pending, g_variant_get_string(params, nullptr));
  } else if (wire::is(name, params, wire::kBytes)) {
    guint64 size = 0;
    guint64 ticket = 0;
    g_variant_get(params, wire::kBytes.type, &size, &ticket);
    settle_with_bytes(page, *pending, plain_bytes(ctx, reply.get(), size), ticket);
  } else if (wire::is(name, params, wire::kFrame)) {
    guint64 size = 0;
    guint64 head = 0;
    guint64 ticket = 0;
    g_variant_get(params, wire::kFrame.type, &size, &head, &ticket);
    settle_with_bytes(page, *pending, frame_value(ctx, reply.get(), size, head), ticket);
  } else if (wire::is(name, params, wire::kError)) {
    const gchar* code = nullptr;
    const gchar* text = nullptr;
    g_variant_get(params, "(&s&s)", &code, &text);
    reject_with(*pending, code, text);
  } else {
    reject_with(*pending, "the shell sent an unreadable answer");
  }
}

using PendingList = std::vector<std::unique_ptr<Pending>>;

// The shell's answer to a batch: (ok, code, text) for each call, in order.
void on_batch_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingList> calls(static_cast<PendingList*>(data));
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  call_answered(webkit_web_page_get_id(page));
  const auto reply = GRef<WebKitUserMessage>::adopt(webkit_web_page_send_message_to_view_finish(page, result, nullptr));
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (!reply || !wire::is(webkit_user_message_get_name(reply.get()), params, wire::kBatchAnswers) ||
      g_variant_n_children(params) != calls->size()) {
    for (const auto& p : *calls) reject_with(*p, kCallRefused.data());
    return;
  }
  for (gsize i = 0; i < calls->size(); ++i) {
    gboolean ok = FALSE;
    const gchar* code = nullptr;
    const gchar* text = nullptr;
    g_variant_get_child(params, i, "(b&s&s)", &ok, &code, &text);
    if (ok) {
      resolve_with_json(*(*calls)[i], text);
    } else {
      reject_with(*(*calls)[i], code, text);
    }
  }
}

// A call's parameters (wire::kCallType), built member by member: a format string would be read
// again for every call. Floating.
GVariant* call_params(const char* json, const char* headers, guint64 size, bool has_bytes) {
  GVariant* members[] = {g_variant_new_maybe(G_VARIANT_TYPE_STRING, json ? g_variant_new_string(json) : nullptr),
                         g_variant_new_string(headers ? headers : ""), g_variant_new_uint64(size),
                         g_variant_new_boolean(has_bytes)};
  return g_variant_new_tuple(members, G_N_ELEMENTS(members));
}

// A call as the shell reads it, without bytes. Floating.
WebKitUserMessage* json_call(const char* name, const char* json, const char* headers) {
  return webkit_user_message_new(name, call_params(json, headers, 0, false));
}

// A JavaScript value as UTF-8 text, whole: NUL characters stay.
std::string js_text(JSCValue* v) {
  const auto bytes = GBytesPtr(jsc_value_to_string_as_bytes(v));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string text(data ? data : "", size);
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    const GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    text = valid.get();
  }
  return text;
}

// A JavaScript value as UTF-8 text; lone surrogates and the like become U+FFFD.
GCharPtr to_utf8(JSCValue* v) {
  GCharPtr s(jsc_value_to_string(v));
  if (s && !g_utf8_validate(s.get(), -1, nullptr)) s.reset(g_utf8_make_valid(s.get(), -1));
  return s;
}

// A call with the page's bytes, which travel in a memory file; nothing (with the call rejected)
// when the page may not send or the bytes cannot be handed over. Floating.
WebKitUserMessage* bytes_call(guint64 page_id, const std::string& name, const char* headers, JSCValue* payload,
                              const Pending& pending) {
  if (!may_send(page_id)) {
    reject_with(pending, kTooManyCalls.data());
    return nullptr;
  }
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(jsc_value_typed_array_get_data(payload, &size));
  // No bytes, no memory file: an empty body costs the shell no descriptor.
  const int fd = size > 0 ? bytes_to_memfd(data, size) : -1;
  if (size > 0 && fd < 0) {
    reject_with(pending, "the bytes could not be handed to the shell");
    return nullptr;
  }
  const auto fds = GRef<GUnixFDList>::adopt(size > 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr);
  GVariant* params = call_params(nullptr, headers, static_cast<guint64>(size), true);
  return fds ? webkit_user_message_new_with_fd_list(name.c_str(), params, fds.get())
             : webkit_user_message_new(name.c_str(), params);
}

// Puts the call into the page's outbox when one is open and the call may wait there.
bool wait_in_outbox(guint64 page_id, const std::string& name, const char* json, const char* headers,
                    std::unique_ptr<Pending>& pending) {
  CallsToShell* calls = calls_of(page_id);
  Outbox* outbox = calls ? calls->outbox.get() : nullptr;
  if (!outbox || name != outbox->command || !json || (headers && *headers) || std::strlen(json) > kMaxWaitingArgument) {
    return false;
  }
  outbox->args.emplace_back(json);
  outbox->pending.push_back(std::move(pending));
  return true;
}

// send(command, payload, settle[, headersJson]); payload is a JSON text, a Uint8Array or
// undefined. Calls without headers leave them out: every argument costs a wrapper here.
void native_send(GPtrArray* args, gpointer page_id_ptr) {
  if (args->len != 3 && args->len != 4) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  auto pending = std::make_unique<Pending>(Pending{Value::ref(arg(2))});
  WebKitWebPage* page = page_by_id(GPOINTER_TO_SIZE(page_id_ptr));
  if (!page) {
    reject_with(*pending, "the page is gone");
    return;
  }
  // A function kept from an earlier document of the page calls nothing once another document,
  // not the application's own, has replaced it. The shell checks this again.
  if (!may_call(page)) {
    reject_with(*pending, kCallRefused.data());
    return;
  }
  // Workaround: the command name travels as the user message's name, a C string in WebKit's API,
  // which would end at a NUL: "qs_info\0x" must not become qs_info.
  const std::string name = js_text(arg(0));
  if (name.find('\0') != std::string::npos) {
    std::string shown = name;
    for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
      shown.replace(at, 1, "\uFFFD");
    }
    reject_with(*pending, command_not_found(shown).c_str());
    return;
  }
  const GCharPtr headers = args->len == 4 ? to_utf8(arg(3)) : GCharPtr();  // none: ""
  JSCValue* payload = arg(1);
  const guint64 page_id = webkit_web_page_get_id(page);
  WebKitUserMessage* message = nullptr;  // floating: the send below takes it
  if (jsc_value_is_typed_array(payload)) {
    message = bytes_call(page_id, name, headers.get(), payload, *pending);
    if (!message) return;
  } else {
    const GCharPtr json = jsc_value_is_undefined(payload) ? GCharPtr() : to_utf8(payload);
    // Refused here already, so a huge argument does not travel to the shell only to be refused.
    if (json && std::strlen(json.get()) > kMaxJsonArgument) {
      reject_with(*pending, invalid_args(name, kJsonArgumentTooLarge).c_str());
      return;
    }
    if (wait_in_outbox(page_id, name, json.get(), headers.get(), pending)) return;
    if (!may_send(page_id)) {
      reject_with(*pending, kTooManyCalls.data());
      return;
    }
    message = json_call(name.c_str(), json.get(), headers.get());
  }
  call_leaves(page_id);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending.release());
}

}  // namespace

Value new_send_function(JSCContext* ctx, guint64 page_id) {
  return Value::adopt(jsc_value_new_function_variadic(
      ctx, nullptr, G_CALLBACK(native_send), GSIZE_TO_POINTER(static_cast<gsize>(page_id)), nullptr, G_TYPE_NONE));
}

bool open_outbox(guint64 page_id, const std::string& command) {
  CallsToShell& calls = g_calls[page_id];
  if (calls.outbox) return false;
  calls.outbox = std::make_unique<Outbox>();
  calls.outbox->command = command;
  return true;
}

void send_outbox(WebKitWebPage* page) {
  const guint64 page_id = webkit_web_page_get_id(page);
  CallsToShell* calls = calls_of(page_id);
  if (!calls || !calls->outbox) return;
  const std::unique_ptr<Outbox> outbox = std::move(calls->outbox);
  if (outbox->pending.empty()) {
    forget_if_idle(page_id);
    return;
  }
  call_leaves(page_id);
  if (outbox->pending.size() == 1) {
    webkit_web_page_send_message_to_view(page, json_call(outbox->command.c_str(), outbox->args[0].c_str(), ""), nullptr,
                                         on_reply, outbox->pending[0].release());
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& a : outbox->args) g_variant_builder_add(&args, "s", a.c_str());
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(wire::kBatch.name, g_variant_new(wire::kBatch.type, outbox->command.c_str(), &args)),
      nullptr, on_batch_reply, new PendingList(std::move(outbox->pending)));
}

}  // namespace shell::webext
