#pragma once
// The application's private state: its life cycle, and the parts that each keep one concern of
// the shell (the windows with their pages, the window-state file, the engine's context, the
// private scheme, the command transport). The files of one part see that part's header only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/gobject.h"
#include "platform/app.h"
#include "platform/transport/ipc.h"
#include "platform/windows/window_table.h"
#include "platform/engine/scheme.h"
#include "platform/engine/web_engine.h"
#include "platform/windows/window_state.h"

namespace shell::platform {

struct Application::Impl {
  Impl(Application& self, std::string_view app_id);

  Application& self;

  // The life cycle (life_cycle.cpp).
  std::string app_id;
  std::vector<std::string> args;  // what this run was started with, program name first
  // The single-instance application. Plain GIO's, not GTK's: GTK's would probe the session
  // manager and the portals over the bus, one call at a time, before the first window. Every
  // window of the table holds it; it ends when the last one goes.
  GRef<GApplication> application;
  std::thread::id main_thread;
  PersonEnvironment person_env;  // what programs started for the person get back
  std::function<void()> setup;
  bool setup_done = false;
  bool ending = false;  // a signal asked the shell to end
  std::function<void(std::vector<std::string>, std::string)> second_launch;
  std::vector<std::string> icon_dirs;
  bool first_load_seen = false;
  // What can wait until the first page of any window has loaded (the windows' icons, the
  // spelling dictionaries) comes after it.
  void finish_after_first_load(WebKitWebView* view);

  WindowTable pages;
  WindowState state;
  WebEngine engine{pages.command_origin};
  SchemeRoute scheme{self};
  CommandTransport commands{self, pages.command_origin};

  // The views of windows that ended after their page had an element full screen (windows.cpp).
  std::vector<GRef<WebKitWebView>> kept_views;

  // The engine's context, made with the first window, with the scheme, the downloads and the
  // notifications' permission hooked up to it (windows.cpp).
  WebKitWebContext* web_context();
  // Ends the shell as closing its last window does (SIGTERM, SIGINT, SIGHUP).
  void end();
};

}  // namespace shell::platform
