// Clipboard reads (navigator.clipboard.readText and the like) ask the shell through the engine:
// the application's own documents may read, after a gesture of the person as the engine requires;
// no other origin may. The engine's request names the window, not the frame that asks: frames of
// other origins, sandboxed and srcdoc frames in the application's page are refused inside the web
// process (webext/clipboard.js) before they can ask. Writes need no permission.

#include "base/transport.h"
#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  const auto* pages = static_cast<WindowTable*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && is_own_document(uri, pages->command_origin)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void connect_clipboard(WindowTable& pages, WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &pages);
}

}  // namespace shell::platform
