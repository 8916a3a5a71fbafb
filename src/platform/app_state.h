#pragma once
// Internal state of the application shell, shared by its source files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/transport.h"
#include "base/worker_pool.h"
#include "platform/app.h"
#include "base/gobject.h"
#include "platform/sandbox.h"
#include "platform/window_state.h"

namespace shell::platform {

// What the drag over a window carries, as far as the engine asked for it (see drops.cpp).
struct DragOffer {
  GRef<GdkDragContext> context;
  std::vector<std::string> uris;  // its text/uri-list, when it has one
  bool dropped = false;           // the person let go over this window, as GTK saw it
  bool handed_over = false;       // its files went to the policy already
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
};

// A native file chooser for the request, modal to `parent`, not yet shown.
GtkFileChooserNative* new_file_chooser(GtkWindow* parent, const FileDialogRequest& request);

struct Application::Impl {
  Application* self = nullptr;
  std::string app_id;
  std::vector<std::string> args;  // what this run was started with, program name first
  // The single-instance application. Plain GIO's, not GTK's: GTK's would probe the session
  // manager and the portals over the bus, one call at a time, before the first window. Every
  // window of the table holds it; it ends when the last one goes.
  GRef<GApplication> application;
  std::thread::id main_thread;
  GRef<WebKitWebContext> context;
  std::function<void()> setup;
  bool setup_done = false;
  bool ending = false;  // a signal asked the shell to end
  // Dialogs that wait for the person in a nested main loop (a download's Save dialog); the shell
  // cannot end while one runs.
  std::vector<GtkNativeDialog*> running_dialogs;

  std::function<void(std::vector<std::string>, std::string)> second_launch;
  std::string scheme;
  std::function<SchemeResponse(const SchemeRequest&)> scheme_handler;
  std::function<bool(Invocation, Responder)> command_handler;
  std::string command_origin;
  WebPolicy policy;
  std::optional<std::string> website_data_dir;
  std::string extension_dir;
  std::vector<std::string> icon_dirs;
  SandboxProbe sandbox;
  WorkerPool scheme_workers{16};
  WorkerPool decode_workers{2};  // large command arguments are decoded here

  std::map<std::string, Window, std::less<>> windows;

  WindowState state;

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

  void create_context();
  // Ends the shell as closing its last window does (SIGTERM, SIGINT, SIGHUP).
  void end();
  void register_scheme();
  void connect_downloads();
  void connect_commands(Window& w);
  // Start-up scripts by page id, for the web process extension.
  std::map<guint64, std::vector<std::string>> designated;
  void designate(Window& w, const std::vector<std::string>& scripts);
  void release(Window& w);
  void connect_web_handlers(WebKitWebView* view);
  // Files dropped on a window: what a drag carries, the page's word that it left a drop alone,
  // and the navigation the engine would make to a dropped file. See drops.cpp.
  void connect_drops(WebKitWebView* view, const std::string& label);
  // Notifications: the own origin may show them (once the context exists); a window's
  // notifications bring it forward when activated. See notifications.cpp.
  void allow_own_notifications();
  void connect_notifications(WebKitWebView* view, const std::string& label);
  // Loads a window's page again after its web process ended; see recovery.cpp.
  void recover(Window& w, WebKitWebProcessTerminationReason reason);
  GtkWidget* create_popup(WebKitWebView* opener, WebKitNavigationAction* action);
};

}  // namespace shell::platform
