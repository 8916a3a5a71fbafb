// Native file dialogs, asked for from worker threads: the dialog runs on the main loop (so every
// window stays responsive) while the asking worker waits for the answer.

#include <future>

#include "base/worker_pool.h"
#include "platform/app/app_state.h"
#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

struct DialogRun {
  std::promise<std::optional<std::vector<std::string>>> answer;
};

GtkFileChooserAction action_of(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::OpenFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogRequest::Kind::Save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    default: return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  const std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  const auto owned = GRef<GtkNativeDialog>::adopt(dialog);  // the reference choose() made
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    const GStringListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* it = files.get(); it; it = it->next) chosen->emplace_back(static_cast<char*>(it->data));
  }
  if (chosen) add_recent_files(*chosen);
  run->answer.set_value(std::move(chosen));
}

}  // namespace

GtkFileChooserNative* new_file_chooser(GtkWindow* parent, const FileDialogRequest& request) {
  // GTK's own labels, in the person's language from GTK's catalogue.
  const char* accept = g_dgettext("gtk30", request.kind == FileDialogRequest::Kind::Save ? "_Save" : "_Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent, action_of(request.kind),
                                  accept, g_dgettext("gtk30", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogRequest::Kind::OpenFiles);
  if (request.kind == FileDialogRequest::Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const DialogFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (request.folder) {
    gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
  } else if (request.kind == FileDialogRequest::Kind::OpenFolder) {
    // GTK would open a folder chooser on its "Recent" list, where no folder can be chosen;
    // start where people keep their folders instead.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  }
  if (request.proposed_name) gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
  return dialog;
}

Result<std::optional<std::vector<std::string>>> Application::choose(const FileDialogRequest& request) {
  if (is_current()) return fail("a file dialog cannot be awaited on the main thread");
  auto* run = new DialogRun;
  auto answer = run->answer.get_future();
  post([this, request, run] {
    Window* parent = m_impl->pages.find(request.parent);
    GtkFileChooserNative* dialog = new_file_chooser(parent ? parent->window : nullptr, request);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // A shell that ends meanwhile answers as if the person cancelled.
  return WorkerPool::await(answer).value_or(std::nullopt);
}

}  // namespace shell::platform
