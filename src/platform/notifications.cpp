// Desktop notifications from pages: the application's own documents may show them without
// asking (the engine hands them to the desktop's notification service); every other origin is
// refused. Activating a notification brings its window to the front.

#include "platform/app_state.h"

namespace shell::platform {
namespace {

struct NotifyingWindow {
  Application::Impl* impl;
  std::string label;
};

void on_notification_clicked(WebKitNotification*, gpointer data) {
  auto* ref = static_cast<NotifyingWindow*>(data);
  if (ref->impl->find(ref->label)) (void)ref->impl->self->present(ref->label);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* ref = static_cast<NotifyingWindow*>(data);
  g_signal_connect_data(notification, "clicked", G_CALLBACK(on_notification_clicked),
                        new NotifyingWindow{ref->impl, ref->label},
                        [](gpointer p, GClosure*) { delete static_cast<NotifyingWindow*>(p); }, GConnectFlags(0));
  return FALSE;  // the engine shows it
}

// Only the application's own documents get the permission; the engine asks here for any other.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  auto* impl = static_cast<Application::Impl*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && is_own_document(uri, impl->command_origin)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void Application::Impl::allow_own_notifications() {
  if (command_origin.empty()) return;
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri((command_origin + "/").c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context.get(), allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
}

void Application::Impl::connect_notifications(WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(view, "show-notification", G_CALLBACK(on_show_notification), new NotifyingWindow{this, label},
                        [](gpointer p, GClosure*) { delete static_cast<NotifyingWindow*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
}

}  // namespace shell::platform
