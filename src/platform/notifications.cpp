// Desktop notifications from pages: the application's own documents may show them without
// asking (the engine hands them to the desktop's notification service); every other origin is
// refused. Activating a notification brings its window to the front.

#include "base/transport.h"
#include "platform/pages.h"

namespace shell::platform {
namespace {

struct NotifyingWindow {
  Pages* pages;
  std::string label;
};

void on_notification_clicked(WebKitNotification*, gpointer data) {
  auto* ref = static_cast<NotifyingWindow*>(data);
  if (Window* w = ref->pages->find(ref->label)) bring_forward(w->window);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* ref = static_cast<NotifyingWindow*>(data);
  g_signal_connect_data(notification, "clicked", G_CALLBACK(on_notification_clicked),
                        new NotifyingWindow{ref->pages, ref->label},
                        [](gpointer p, GClosure*) { delete static_cast<NotifyingWindow*>(p); }, GConnectFlags(0));
  return FALSE;  // the engine shows it
}

// Only the application's own documents get the permission; the engine asks here for any other.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto* pages = static_cast<Pages*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && is_own_document(uri, pages->command_origin)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

void on_initialize_permissions(WebKitWebContext* context, gpointer data) {
  const auto* pages = static_cast<Pages*>(data);
  if (pages->command_origin.empty()) return;
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri((pages->command_origin + "/").c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
}

}  // namespace

void allow_own_notifications(Pages& pages, WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_permissions), &pages);
}

void connect_notifications(Pages& pages, WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(view, "show-notification", G_CALLBACK(on_show_notification), new NotifyingWindow{&pages, label},
                        [](gpointer p, GClosure*) { delete static_cast<NotifyingWindow*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &pages);
}

}  // namespace shell::platform
