#pragma once
// The shell's windows by label and what decides for their pages: what the handlers of every
// window's web view reach (the desktop behaviour, recovery), and nothing else of the application.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/gobject.h"
#include "platform/app.h"

namespace shell::platform {

// What the drag over a window carries, as far as the engine asked for it (see drops.cpp).
struct DragOffer {
  GRef<GdkDragContext> context;
  std::vector<std::string> uris;        // its text/uri-list, when it has one
  bool from_this_program = false;       // started in a window of this process: a page wrote its data
  std::optional<std::string> web_page;  // the target showing that another program's page wrote it
  bool dropped = false;                 // the person let go over this window, as GTK saw it
  bool handed_over = false;             // its files went to the policy already
};

struct Window {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK; valid while the entry exists
  WebKitWebView* view = nullptr;
  guint64 page_id = 0;
  std::string built_title;  // the title the window was built with
  bool commands = false;
  Rect last_geometry{};
  bool tracked = false;  // kept by the window-state facility
  std::function<void(WindowEvent)> on_event;
  std::string start_url;  // what the window loads again when its web process ends
  std::vector<std::chrono::steady_clock::time_point> process_ends;  // within the last minute
  DragOffer drag;
  GtkWidget* not_responding = nullptr;  // the question to the person while the page hangs
  bool hang_reported = false;           // standard error said that the page does not respond
  int print_operations = 0;             // the engine's print dialogs (and their printing) for the page
  guint dialog_watch = 0;               // follows a page that waits on a dialog until it answers again
  std::string process_group;            // windows of one non-empty group share a web process
};

struct Notifier;  // notifications.cpp

// What a new web process takes of this process's descriptors (its connection, shared memory),
// with room to spare: started with none to spare, the engine ends the whole program.
inline constexpr std::size_t kDescriptorsForAWebProcess = 64;

struct WindowTable {
  std::map<std::string, Window, std::less<>> windows;
  WebPolicy policy;
  // Only documents of this origin (and blob: documents they made) are the application's own.
  std::string command_origin;
  // Dialogs that wait for the person in a nested main loop (a download's Save dialog); the shell
  // cannot end while one runs.
  std::vector<GtkNativeDialog*> running_dialogs;
  // Hands the pages' notifications to the desktop; made with the first window.
  std::shared_ptr<Notifier> notifier;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  Window* find(WebKitWebView* view) {
    for (auto& [_, w] : windows) {
      if (w.view == view) return &w;
    }
    return nullptr;
  }
  // Hands every window to `close`, by label: a window's close handlers may close others, which
  // are passed over once gone.
  void close_every(const std::function<void(Window&)>& close) {
    std::vector<std::string> open;
    for (const auto& [label, _] : windows) open.push_back(label);
    for (const std::string& label : open) {
      if (Window* w = find(label)) close(*w);
    }
  }
};

// Whether the window is full screen; nothing while it is not on screen.
inline std::optional<bool> is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return std::nullopt;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
inline void set_fullscreen(GtkWindow* window, bool on) {
  if (on) gtk_window_fullscreen(window);
  else gtk_window_unfullscreen(window);
}

// Brings the window to the front, taking the focus where the window manager allows it.
void bring_forward(GtkWindow* window);

// Loads a window's page again after its web process ended; see recovery.cpp.
void recover(WindowTable& pages, Window& w, WebKitWebProcessTerminationReason reason);
// Watches whether a window's web process still responds; see recovery.cpp.
void watch_responsiveness(WindowTable& pages, WebKitWebView* view, const std::string& label);

}  // namespace shell::platform
