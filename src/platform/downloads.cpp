// Downloads ask where to save: a "Save" dialog modal to the window whose page started the
// download. A chosen file becomes the destination (and is granted to the page); cancelling
// refuses the download.

#include "platform/impl.h"

namespace shell::platform {
namespace {


gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* owner = view ? impl->find(view) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save", owner ? owner->window : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The suggestion is a file name; a destination WebKit already holds also gives the folder.
  if (const char* current = webkit_download_get_destination(download)) {
    GCharPtr path(g_filename_from_uri(current, nullptr, nullptr));
    if (path) {
      GCharPtr folder(g_path_get_dirname(path.get()));
      gtk_file_chooser_set_current_folder(chooser, folder.get());
    }
  }
  if (suggested_name && *suggested_name) {
    GCharPtr base(g_path_get_basename(suggested_name));
    gtk_file_chooser_set_current_name(chooser, base.get());
  }

  // The handler waits for the answer; the dialog runs in a nested main loop, so the windows
  // stay responsive meanwhile.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  GCharPtr chosen(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr);
  g_object_unref(dialog);
  if (!chosen) {
    webkit_download_cancel(download);
    return TRUE;
  }
  if (impl->policy.download_saved) impl->policy.download_saved(chosen.get());
  GCharPtr uri(g_filename_to_uri(chosen.get(), nullptr, nullptr));
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog already asked
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void Application::Impl::connect_downloads() {
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
}

}  // namespace shell::platform
