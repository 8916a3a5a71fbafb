// Message dialogs that belong to no window, and the restart into a new version.

#include <future>
#include <thread>

#include "platform/impl.h"

namespace shell::platform {
namespace {

// Not modal: the shell's windows keep taking input while a message is open.
GtkWidget* new_message(const std::string& title, const std::string& message, GtkButtonsType buttons) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, buttons, "%s", message.c_str());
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
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_answer), answer);
    gtk_widget_show(dialog);
  });
  return future.get();
}

Error Application::relaunch(const std::string& program) {
  if (is_current()) return fail("the restart cannot be awaited on the main thread");
  std::promise<std::optional<Error>> done;
  auto future = done.get_future();
  post([this, &program, &done] {
    Impl& impl = *m_impl;
    impl.write_window_state();
    // The new start must become the running shell, not hand its arguments to this one: the
    // single-instance name is given up first, and the bus has done so when the call returns.
    GApplication* app = impl.application.get();
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
      GError* raw = nullptr;
      const GVariantPtr reply(g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", impl.app_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
      const GErrorPtr error(raw);
      if (!reply) {
        // Still holding the name, this run would take the new start's arguments and end it.
        done.set_value(fail("could not hand over to the new version: " + std::string(error ? error->message : "")));
        return;
      }
    }
    std::vector<std::string> args = impl.args;
    if (args.empty()) args.emplace_back();
    args[0] = program;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Started on its own (not a child of this process), with no descriptor of this one.
    const bool started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw);
    const GErrorPtr error(raw);
    if (!started) {
      done.set_value(fail("could not start the new version: " + std::string(error ? error->message : "unknown error")));
      return;
    }
    done.set_value(std::nullopt);
    g_application_quit(app);
  });
  if (auto failed = future.get()) return std::move(*failed);
  // This run is ending; the caller never hears back.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace shell::platform
