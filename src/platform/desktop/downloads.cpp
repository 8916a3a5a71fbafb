// Downloads ask where to save: a "Save" dialog modal to the window whose page started the
// download. A chosen file becomes the destination (and is granted to the page); cancelling
// refuses the download.

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* pages = static_cast<WindowTable*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* owner = view ? pages->find(view) : nullptr;
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::Save;
  request.title = tr("Save");
  // The suggestion is a file name; a destination WebKit already holds also gives the folder.
  if (const char* current = webkit_download_get_destination(download)) {
    GCharPtr path(g_filename_from_uri(current, nullptr, nullptr));
    if (path) request.folder = GCharPtr(g_path_get_dirname(path.get())).get();
  }
  if (suggested_name && *suggested_name) request.proposed_name = GCharPtr(g_path_get_basename(suggested_name)).get();
  const auto dialog = GRef<GtkFileChooserNative>::adopt(new_file_chooser(owner ? owner->window : nullptr, request));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());

  // The handler waits for the answer; the dialog runs in a nested main loop, so the windows
  // stay responsive meanwhile.
  pages->running_dialogs.push_back(GTK_NATIVE_DIALOG(dialog.get()));
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
  std::erase(pages->running_dialogs, GTK_NATIVE_DIALOG(dialog.get()));
  const GCharPtr chosen(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr);
  if (!chosen) {
    webkit_download_cancel(download);
    return TRUE;
  }
  if (pages->policy.download_saved) pages->policy.download_saved(chosen.get());
  GCharPtr uri(g_filename_to_uri(chosen.get(), nullptr, nullptr));
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog already asked
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void connect_downloads(WindowTable& pages, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &pages);
}

}  // namespace shell::platform
