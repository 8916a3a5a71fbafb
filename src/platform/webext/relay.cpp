// What the shell sends into a page: relayed messages for the page's listener (see
// Application::relay_to_page) and scripts (see Application::eval), each only for the
// application's own document, whatever the window shows by the time it arrives.

#include <string>
#include <string_view>

#include "platform/webext/extension.h"
#include "platform/transport/wire.h"

namespace shell::webext {
namespace {

// One relayed message: to the page's listener as listener(id, message, {id: session}), the
// message parsed as JSON data; without the listener, the fallback command is called through the
// page's transport to say that nobody listens.
void relay_one(JSCContext* ctx, const char* listener, const char* fallback, guint64 id, const char* message,
               const char* session) {
  const auto fn = Value::adopt(jsc_context_get_value(ctx, listener));
  if (fn && jsc_value_is_function(fn.get())) {
    const auto value = Value::adopt(jsc_value_new_from_json(ctx, message));
    if (!value) return;  // the shell sends valid JSON only
    const auto who = Value::adopt(jsc_value_new_object(ctx, nullptr, nullptr));
    const auto session_id = Value::adopt(jsc_value_new_string(ctx, session));
    jsc_value_object_set_property(who.get(), "id", session_id.get());
    Value::adopt(jsc_value_function_call(fn.get(), G_TYPE_DOUBLE, static_cast<double>(id), JSC_TYPE_VALUE, value.get(),
                                         JSC_TYPE_VALUE, who.get(), G_TYPE_NONE));
  } else {
    const auto ipc = Value::adopt(jsc_context_get_value(ctx, "__tessarinIpc"));
    const auto invoke = ipc && jsc_value_is_object(ipc.get())
                            ? Value::adopt(jsc_value_object_get_property(ipc.get(), "invoke"))
                            : Value();
    if (invoke && jsc_value_is_function(invoke.get())) {
      const std::string args = "{\"id\":" + std::to_string(id) + ",\"answer\":null,\"missing\":true}";
      const auto value = Value::adopt(jsc_value_new_from_json(ctx, args.c_str()));
      Value::adopt(
          jsc_value_function_call(invoke.get(), G_TYPE_STRING, fallback, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    }
  }
  // What the page's code threw stays in the page.
  jsc_context_clear_exception(ctx);
}

// The page's own script context.
GRef<JSCContext> page_context(WebKitWebPage* page) {
  // Workaround: webkit_web_page_get_main_frame is deprecated without a successor in this API
  // version (webkit2gtk-4.1); the frame is the page's own.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return GRef<JSCContext>::adopt(
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
}

void run_script(WebKitWebPage* page, GVariant* params) {
  gsize length = 0;
  const gchar* script = g_variant_get_string(params, &length);
  const auto ctx = page_context(page);
  Value::adopt(jsc_context_evaluate(ctx.get(), script, static_cast<gssize>(length)));
  jsc_context_clear_exception(ctx.get());
}

// Hands each relayed message to the page. The page's calls of the fallback command (its answers)
// wait in its outbox until all are handed over, and leave together.
void relay(WebKitWebPage* page, GVariant* params) {
  const auto ctx = page_context(page);
  const gchar* listener = nullptr;
  const gchar* fallback = nullptr;
  GVariantIter* items = nullptr;
  g_variant_get(params, "(&s&sa(tss))", &listener, &fallback, &items);
  const bool opened = open_outbox(webkit_web_page_get_id(page), fallback);
  guint64 id = 0;
  const gchar* text = nullptr;
  const gchar* session = nullptr;
  while (g_variant_iter_loop(items, "(t&s&s)", &id, &text, &session)) {
    relay_one(ctx.get(), listener, fallback, id, text, session);
  }
  g_variant_iter_free(items);
  if (opened) send_outbox(page);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (wire::is(name, params, wire::kEval)) {
    if (may_call(page)) run_script(page, params);
    return TRUE;
  }
  if (std::string_view(name) == wire::kEval.name) return TRUE;  // malformed: nothing to run
  if (std::string_view(name) != wire::kRelay.name) return FALSE;
  const bool delivered = wire::is(name, params, wire::kRelay) && may_call(page);
  if (delivered) relay(page, params);
  const wire::Message& answer = delivered ? wire::kRelayDone : wire::kRelayRefused;
  webkit_user_message_send_reply(message, webkit_user_message_new(answer.name, nullptr));
  return TRUE;
}

}  // namespace

void listen_to_shell(WebKitWebPage* page) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace shell::webext
