// Closing a window asks its page first, as a browser does when a tab closes: the engine runs the
// page's beforeunload, and where the page asks, the person chooses in a dialog of the shell's
// own whether to leave. Staying keeps the window as it was: its close handlers never ran, so
// nothing is saved as closed. A page that does not answer (a web process that hangs) does not keep
// its window: without an answer in a few seconds, it closes anyway. A page that keeps leaving by
// itself (reloading, going elsewhere) gets its question shown at most once in a few seconds; in
// between, the shell answers for the person as the dialog's default does, staying. A signal that
// ends the shell closes every window without asking.

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

constexpr guint kUnansweredCloseSeconds = 4;
// How long after a question the page's own next ones are answered without asking.
constexpr gint64 kQuietMicroseconds = 5 * G_USEC_PER_SEC;

struct CloseGuard {
  const bool* ending = nullptr;  // the application's: the shell closes its windows without asking
  GtkWindow* window = nullptr;
  bool asked = false;    // the page is running its beforeunload for a close
  bool allowed = false;  // the page let the window close
  guint unanswered = 0;  // the source that closes the window if the page never answers
  GtkWidget* dialog = nullptr;
  gint64 last_question = 0;  // when a question was last shown or answered (monotonic)

  ~CloseGuard() {
    if (unanswered) g_source_remove(unanswered);
    // The dialog goes with the page it asks for (never before: it is not destroyed with its window).
    if (dialog) gtk_widget_destroy(dialog);
  }
  void stop_waiting() {
    if (unanswered) g_source_remove(std::exchange(unanswered, 0));
  }
  void close_now() {
    stop_waiting();
    allowed = true;
    gtk_window_close(window);  // delete-event again, now let through to the close handlers
  }
};

constexpr const char* kGuardKey = "shell-close-guard";

CloseGuard* guard_of(gpointer view) { return static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(view), kGuardKey)); }

// Connected ahead of every other delete-event handler: returning TRUE keeps them from running.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer view) {
  CloseGuard* guard = guard_of(view);
  if (!guard || guard->allowed || *guard->ending) return FALSE;
  if (guard->dialog) {
    gtk_window_present(GTK_WINDOW(guard->dialog));
    return TRUE;
  }
  if (guard->asked) return TRUE;  // the page has not answered the first request yet
  if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) return FALSE;
  guard->asked = true;
  guard->unanswered = g_timeout_add_seconds(
      kUnansweredCloseSeconds,
      [](gpointer data) -> gboolean {
        auto* guard = static_cast<CloseGuard*>(data);
        guard->unanswered = 0;
        if (!guard->dialog) guard->close_now();
        return G_SOURCE_REMOVE;
      },
      guard);
  webkit_web_view_try_close(WEBKIT_WEB_VIEW(view));
  return TRUE;
}

// The page let its window close (the engine emits "close" only then). A page's own
// window.close() leaves the shell's windows alone; pop-ups close on it elsewhere.
void on_page_close(WebKitWebView*, gpointer data) {
  auto* guard = static_cast<CloseGuard*>(data);
  if (guard->asked) guard->close_now();
}

struct LeaveQuestion {
  CloseGuard* guard;
  WebKitScriptDialog* dialog;
  bool answered = false;
};

// The engine waits for every question it asked: one whose dialog went without an answer (its
// window was destroyed) is answered as leaving.
void free_question(gpointer data, GClosure*) {
  auto* question = static_cast<LeaveQuestion*>(data);
  if (!question->answered) {
    webkit_script_dialog_confirm_set_confirmed(question->dialog, TRUE);
    webkit_script_dialog_close(question->dialog);
  }
  webkit_script_dialog_unref(question->dialog);
  delete question;
}

void on_leave_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* question = static_cast<LeaveQuestion*>(data);
  const bool leave = response == GTK_RESPONSE_ACCEPT;
  CloseGuard* guard = question->guard;
  guard->dialog = nullptr;
  guard->last_question = g_get_monotonic_time();
  question->answered = true;
  if (!leave) guard->asked = false;  // the person stays: the next close asks again
  webkit_script_dialog_confirm_set_confirmed(question->dialog, leave);
  webkit_script_dialog_close(question->dialog);  // on leaving, the engine emits "close"
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The engine asks whether to leave a page whose beforeunload wants it asked (closing the window,
// or the page going elsewhere): a native dialog, modal to the window, that defaults to staying.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(script_dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  auto* guard = static_cast<CloseGuard*>(data);
  // The page leaving by itself, again soon after a question: it stays, unasked. A close the
  // person asked for is always put to them.
  const gint64 now = g_get_monotonic_time();
  if (!guard->asked && guard->last_question && now - guard->last_question < kQuietMicroseconds) {
    webkit_script_dialog_confirm_set_confirmed(script_dialog, FALSE);
    return TRUE;
  }
  guard->last_question = now;
  guard->stop_waiting();
  if (guard->dialog) gtk_widget_destroy(guard->dialog);
  GtkWidget* dialog = gtk_message_dialog_new(guard->window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "%s", tr("Leave this page?"));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", tr("Changes you made may not be saved."));
  gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(guard->window));
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), tr("_Stay"), GTK_RESPONSE_CANCEL, tr("_Leave"), GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto* question = new LeaveQuestion{guard, webkit_script_dialog_ref(script_dialog)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_leave_answer), question, free_question, GConnectFlags(0));
  guard->dialog = dialog;
  gtk_widget_show(dialog);
  return TRUE;
}

}  // namespace

void let_go_of_close_guard(WebKitWebView* view) {
  CloseGuard* guard = guard_of(view);
  if (!guard) return;
  guard->stop_waiting();
  guard->asked = false;
  guard->allowed = true;
  // The question goes unanswered, which answers it as leaving while the page is still there.
  if (guard->dialog) gtk_widget_destroy(std::exchange(guard->dialog, nullptr));
}

void connect_close_guard(DesktopReach reach, GtkWindow* window, WebKitWebView* view) {
  auto* guard = new CloseGuard{.ending = &reach.ending, .window = window};
  g_object_set_data_full(G_OBJECT(view), kGuardKey, guard, [](gpointer p) { delete static_cast<CloseGuard*>(p); });
  g_signal_connect_object(window, "delete-event", G_CALLBACK(on_delete_event), view, GConnectFlags(0));
  g_signal_connect(view, "close", G_CALLBACK(on_page_close), guard);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), guard);
}

}  // namespace shell::platform
