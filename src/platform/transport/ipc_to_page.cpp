// The shell's side of the transport towards the page: relayed messages for the page's listener
// and scripts, each for the application's own document only, which the web process extension
// checks as they arrive (webext/relay.cpp). Calls from the page come in through ipc.cpp.

#include <memory>
#include <string_view>

#include "platform/app/app_state.h"
#include "platform/transport/wire.h"

namespace shell::platform {

Result<> Application::eval(std::string_view label, std::string script) {
  Window* w = m_impl->pages.find(label);
  if (!w) return fail("no such window");
  // What the shell tells a page (the account's status, launch files, window events) is for the
  // application's own documents: the extension runs the script only while the page shows one,
  // which it checks as the script arrives. Pop-ups get no transport, and nothing.
  if (!w->commands) return {};
  webkit_web_view_send_message_to_page(
      w->view, webkit_user_message_new(wire::kEval.name, g_variant_new(wire::kEval.type, script.c_str())), nullptr,
      nullptr, nullptr);
  return {};
}

Result<> Application::relay_to_page(std::string_view label, const std::string& listener, const std::string& fallback,
                                    const std::vector<RelayItem>& items, std::function<void()> refused) {
  Window* w = m_impl->pages.find(label);
  if (!w) return fail("no such window");
  if (!w->commands) return fail("the window has no command transport");
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE(wire::kRelayItems));
  for (const RelayItem& item : items) {
    g_variant_builder_add(&list, wire::kRelayItem, static_cast<guint64>(item.id), item.message.c_str(),
                          item.session.c_str());
  }
  // The extension answers "done" once the page had them, or "refused".
  auto on_answer = [](GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::function<void()>> refused(static_cast<std::function<void()>*>(data));
    const auto answer = GRef<WebKitUserMessage>::adopt(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
    if (!answer || std::string_view(webkit_user_message_get_name(answer.get())) != wire::kRelayDone.name) (*refused)();
  };
  GVariant* params = g_variant_new(wire::kRelay.type, listener.c_str(), fallback.c_str(), &list);
  webkit_web_view_send_message_to_page(w->view, webkit_user_message_new(wire::kRelay.name, params), nullptr, on_answer,
                                       new std::function<void()>(std::move(refused)));
  return {};
}

}  // namespace shell::platform
