// Message dialogs that belong to no window.

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "base/worker_pool.h"
#include "platform/app.h"

namespace shell::platform {
namespace {

// Not modal: the shell's windows keep taking input while a message is open.
GtkWidget* new_message(const std::string& title, const std::string& message, GtkButtonsType buttons) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

void on_answer(GtkDialog* dialog, gint response, gpointer data) {
  const std::unique_ptr<std::promise<bool>> answer(static_cast<std::promise<bool>*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  answer->set_value(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void Application::inform(const std::string& title, const std::string& message) {
  post([title, message] {
    GtkWidget* dialog = new_message(title, message, GTK_BUTTONS_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

Result<bool> Application::ask(const std::string& title, const std::string& message, const std::string& accept,
                              const std::string& cancel) {
  if (is_current()) return fail("a dialog cannot be awaited on the main thread");
  auto* answer = new std::promise<bool>;
  auto future = answer->get_future();
  // The dialog runs on the main loop like any window, so every other window stays responsive.
  post([title, message, accept, cancel, answer] {
    GtkWidget* dialog = new_message(title, message, GTK_BUTTONS_NONE);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_answer), answer);
    gtk_widget_show(dialog);
  });
  // A shell that ends meanwhile answers as if the person cancelled.
  return WorkerPool::await(future).value_or(false);
}

}  // namespace shell::platform
