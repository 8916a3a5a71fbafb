// A window whose web process ended (a crash, the engine's memory limit, a kill from outside)
// would keep showing its last frame, dead to every click. It loads its page again instead,
// in a fresh web process; a page that keeps ending gives way to a page of the shell's own.
// A web process that stops answering (a page in an endless loop, a stopped process) is treated
// as one that ended as far as what waits on the page goes, and the person is asked whether to
// wait for it or to reload it. A page that waits on a dialog the engine runs for it (print,
// alert, confirm, prompt, the question before leaving) does not answer either, and is not stuck:
// while such a dialog is open nothing is reported, and the page counts as stuck only if it still
// does not answer a while after the dialog closed.

#include <cstdio>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "platform/desktop/desktop.h"
#include "platform/windows/window_table.h"

namespace shell::platform {
namespace {

constexpr std::size_t kEndsBeforeStopping = 3;
constexpr auto kCrashLoopWindow = std::chrono::minutes(1);

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// The address to load again, marked so that the page can tell it was restored.
std::string restored_url(const std::string& url) {
  std::string out = url.substr(0, url.find('#'));
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += kRestoredParameter;
  return out;
}

// Until this process has the descriptors a new web process needs, the load waits.

struct PendingLoad {
  WindowTable* pages;
  std::string label;
  std::string url;
};

gboolean try_load(gpointer data) {
  auto* load = static_cast<PendingLoad*>(data);
  Window* w = load->pages->find(load->label);
  if (!w) return G_SOURCE_REMOVE;
  if (descriptors_to_spare() < kDescriptorsForAWebProcess) return G_SOURCE_CONTINUE;
  webkit_web_view_load_uri(w->view, load->url.c_str());
  return G_SOURCE_REMOVE;
}

void load_when_descriptors_allow(WindowTable& pages, const std::string& label, std::string url) {
  auto* load = new PendingLoad{&pages, label, std::move(url)};
  if (try_load(load) == G_SOURCE_REMOVE) {
    delete load;
    return;
  }
  std::fprintf(stderr,
               "Tessarin desktop shell: too few file descriptors are free to start a web process for window %s; "
               "its page loads once there are\n",
               label.c_str());
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, try_load, load,
                             [](gpointer p) { delete static_cast<PendingLoad*>(p); });
}

struct WatchedWindow {
  WindowTable* pages;
  std::string label;
};

enum Answer { kWait = 1, kReload = 2 };

// A person who chose to wait is asked again after this long if the page still does not answer.
constexpr guint kAskAgainSeconds = 15;

void ask_the_person(WindowTable& pages, Window& w);

gboolean ask_again(gpointer data) {
  auto* ref = static_cast<WatchedWindow*>(data);
  Window* w = ref->pages->find(ref->label);
  if (w && !webkit_web_view_get_is_web_process_responsive(w->view)) ask_the_person(*ref->pages, *w);
  return G_SOURCE_REMOVE;
}

void on_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* ref = static_cast<WatchedWindow*>(data);
  Window* w = ref->pages->find(ref->label);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!w) return;
  // Ended as a crash would end it: the window then takes the way back of a crashed page.
  if (response == kReload) return webkit_web_view_terminate_web_process(w->view);
  if (response == kWait) {
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kAskAgainSeconds, ask_again,
                               new WatchedWindow{ref->pages, ref->label},
                               [](gpointer p) { delete static_cast<WatchedWindow*>(p); });
  }
}

void ask_the_person(WindowTable& pages, Window& w) {
  if (w.not_responding) return;
  GtkWidget* dialog = gtk_message_dialog_new(w.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", tr("This window is not responding"));
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      tr("Its page may be busy and answer again in a while. Reloading it loses what the page kept only in memory; "
         "what it saved stays."));
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), tr("_Wait"), kWait, tr("_Reload"), kReload, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kWait);
  gtk_window_set_title(GTK_WINDOW(dialog), tr("Not responding"));
  w.not_responding = dialog;
  auto* ref = new WatchedWindow{&pages, w.label};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_answer), ref,
      [](gpointer p, GClosure*) { delete static_cast<WatchedWindow*>(p); }, GConnectFlags(0));
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
        auto* ref = static_cast<WatchedWindow*>(data);
        Window* w = ref->pages->find(ref->label);
        if (w && w->not_responding == gone) w->not_responding = nullptr;
      }),
      new WatchedWindow{&pages, w.label}, [](gpointer p, GClosure*) { delete static_cast<WatchedWindow*>(p); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Whether the window's page waits on a dialog the engine runs for it. Print dialogs are counted
// from the page's request on (the dialog can take seconds to appear). Workaround: the engine
// gives no word when its own alert, confirm or prompt closes; it shows them inside the view, as
// a child of its own type, so the view's children tell (the engine stops its responsiveness
// check while such a dialog opens, but restarts it on the first input, so the question would
// come as soon as the person moves the mouse). Should the engine rename that type, a page under
// an alert is asked about as before.
bool waits_on_dialog(const Window& w) {
  if (w.print_operations > 0) return true;
  bool showing = false;
  gtk_container_forall(
      GTK_CONTAINER(w.view),
      [](GtkWidget* child, gpointer data) {
        if (g_str_equal(G_OBJECT_TYPE_NAME(child), "WebKitScriptDialogImpl") && gtk_widget_get_visible(child))
          *static_cast<bool*>(data) = true;
      },
      &showing);
  if (showing) return true;
  // Dialogs of windows of their own, modal to this one: the question before leaving, a file
  // chooser, the print dialog.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && !showing; l = l->next) {
    auto* dialog = GTK_WINDOW(l->data);
    showing = GTK_WIDGET(dialog) != w.not_responding && gtk_window_get_transient_for(dialog) == w.window &&
              gtk_window_get_modal(dialog) && gtk_widget_get_visible(GTK_WIDGET(dialog));
  }
  g_list_free(toplevels);
  return showing;
}

// The page does not respond and waits on no dialog: what waits on it fails, and the person is asked.
void report_hang(WindowTable& pages, Window& w) {
  std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s does not respond\n", w.label.c_str());
  w.hang_reported = true;
  const std::string label = w.label;
  if (pages.policy.page_lost) {
    const auto page_lost = pages.policy.page_lost;  // the handler may reach the window table
    page_lost(label);
  }
  if (Window* still = pages.find(label)) ask_the_person(pages, *still);
}

// How long a page may take to answer once its dialog closed; the engine itself waits about as
// long before it calls a web process unresponsive.
constexpr auto kAnswerAfterDialog = std::chrono::seconds(3);

struct DialogWatch {
  WindowTable* pages;
  std::string label;
  std::optional<std::chrono::steady_clock::time_point> closed;  // when the dialog was seen gone
};

// Runs every half second while an unresponsive page waits on a dialog.
gboolean follow_dialog_wait(gpointer data) {
  auto* watch = static_cast<DialogWatch*>(data);
  Window* w = watch->pages->find(watch->label);
  if (!w) return G_SOURCE_REMOVE;
  if (webkit_web_view_get_is_web_process_responsive(w->view)) {
    w->dialog_watch = 0;
    return G_SOURCE_REMOVE;
  }
  if (waits_on_dialog(*w)) {
    watch->closed.reset();  // another dialog followed
    return G_SOURCE_CONTINUE;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!watch->closed) watch->closed = now;
  if (now - *watch->closed < kAnswerAfterDialog) return G_SOURCE_CONTINUE;
  w->dialog_watch = 0;
  report_hang(*watch->pages, *w);
  return G_SOURCE_REMOVE;
}

// The engine marks a web process unresponsive once it has not answered for a few seconds, and
// responsive again as soon as it does.
void on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* ref = static_cast<WatchedWindow*>(data);
  Window* w = ref->pages->find(ref->label);
  if (!w) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (w->dialog_watch) g_source_remove(std::exchange(w->dialog_watch, 0));
    if (w->not_responding) gtk_widget_destroy(w->not_responding);
    if (std::exchange(w->hang_reported, false)) {
      std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s responds again\n", w->label.c_str());
    }
    return;
  }
  if (!waits_on_dialog(*w)) return report_hang(*ref->pages, *w);
  if (!w->dialog_watch) {
    w->dialog_watch = g_timeout_add_full(G_PRIORITY_DEFAULT, 500, follow_dialog_wait,
                                         new DialogWatch{ref->pages, w->label, std::nullopt},
                                         [](gpointer p) { delete static_cast<DialogWatch*>(p); });
  }
}

// A page asked to print: the engine runs its print dialog (in a main loop of its own) once this
// returns, and lets the operation go when the dialog was cancelled or the printing finished.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto* ref = static_cast<WatchedWindow*>(data);
  Window* w = ref->pages->find(ref->label);
  if (!w) return FALSE;
  ++w->print_operations;
  g_object_weak_ref(
      G_OBJECT(operation),
      [](gpointer data, GObject*) {
        auto* ref = static_cast<WatchedWindow*>(data);
        if (Window* w = ref->pages->find(ref->label)) --w->print_operations;
        delete ref;
      },
      new WatchedWindow{ref->pages, ref->label});
  return FALSE;
}

}  // namespace

void watch_responsiveness(WindowTable& pages, WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(
      view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), new WatchedWindow{&pages, label},
      [](gpointer p, GClosure*) { delete static_cast<WatchedWindow*>(p); }, GConnectFlags(0));
  g_signal_connect_data(
      view, "print", G_CALLBACK(on_print), new WatchedWindow{&pages, label},
      [](gpointer p, GClosure*) { delete static_cast<WatchedWindow*>(p); }, GConnectFlags(0));
}

void recover(WindowTable& pages, Window& w, WebKitWebProcessTerminationReason reason) {
  const WebPolicy& policy = pages.policy;
  if (w.not_responding) gtk_widget_destroy(w.not_responding);
  const gchar* current = webkit_web_view_get_uri(w.view);
  const std::string url = !w.start_url.empty() ? w.start_url : current ? current : "";
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(w.process_ends, [&](auto t) { return now - t > kCrashLoopWindow; });
  w.process_ends.push_back(now);
  const bool looping = w.process_ends.size() >= kEndsBeforeStopping;

  std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s %s; %s\n", w.label.c_str(),
               reason_text(reason),
               looping ? "it ended three times within a minute, so the window waits for the person to try again"
                       : "loading its page again");
  // Told first: whatever waits for the dead page fails now, before the new page can be asked.
  if (policy.page_lost) {
    const auto page_lost = policy.page_lost;  // the handler may reach the window table
    page_lost(w.label);
  }
  if (looping && policy.stopped_page) {
    w.process_ends.clear();
    const std::string page = policy.stopped_page(restored_url(url));
    webkit_web_view_load_alternate_html(w.view, page.c_str(), (pages.command_origin + "/.shell/stopped").c_str(),
                                        nullptr);
    return;
  }
  if (!url.empty()) load_when_descriptors_allow(pages, w.label, restored_url(url));
}

}  // namespace shell::platform
