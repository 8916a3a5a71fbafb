// A window whose web process ended (a crash, the engine's memory limit, a kill from outside)
// would keep showing its last frame, dead to every click. It loads its page again instead,
// in a fresh web process; a page that keeps ending gives way to a page of the shell's own.
// A web process that stops answering (a page in an endless loop, a stopped process) is treated
// as one that ended as far as what waits on the page goes, and the person is asked whether to
// wait for it or to reload it.

#include <cstdio>

#include "base/fd.h"
#include "platform/desktop.h"
#include "platform/pages.h"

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

// A new web process needs descriptors of this one (its connection, shared memory): started with
// none to spare, the engine ends the whole program. Until enough are free the load waits.
constexpr std::size_t kDescriptorsForAWebProcess = 64;

struct PendingLoad {
  Pages* pages;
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

void load_when_descriptors_allow(Pages& pages, const std::string& label, std::string url) {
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
  Pages* pages;
  std::string label;
};

enum Answer { kWait = 1, kReload = 2 };

// A person who chose to wait is asked again after this long if the page still does not answer.
constexpr guint kAskAgainSeconds = 15;

void ask_the_person(Pages& pages, Window& w);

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

void ask_the_person(Pages& pages, Window& w) {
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

// The engine marks a web process unresponsive once it has not answered for a few seconds, and
// responsive again as soon as it does.
void on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* ref = static_cast<WatchedWindow*>(data);
  Window* w = ref->pages->find(ref->label);
  if (!w) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (w->not_responding) gtk_widget_destroy(w->not_responding);
    std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s responds again\n", w->label.c_str());
    return;
  }
  std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s does not respond\n", w->label.c_str());
  const std::string label = w->label;
  if (ref->pages->policy.page_lost) {
    const auto page_lost = ref->pages->policy.page_lost;  // the handler may reach the window table
    page_lost(label);
  }
  if (Window* still = ref->pages->find(label)) ask_the_person(*ref->pages, *still);
}

}  // namespace

void watch_responsiveness(Pages& pages, WebKitWebView* view, const std::string& label) {
  g_signal_connect_data(
      view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), new WatchedWindow{&pages, label},
      [](gpointer p, GClosure*) { delete static_cast<WatchedWindow*>(p); }, GConnectFlags(0));
}

void recover(Pages& pages, Window& w, WebKitWebProcessTerminationReason reason) {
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
