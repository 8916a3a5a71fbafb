#pragma once
// What the shell's windows are made of: the main window, the suite's application windows and the
// sign-in window, all carrying the bridge; and the page a window shows once its web process keeps
// ending.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/host.h"
#include "platform/app.h"

namespace shell {

struct AppWindowSpec;
struct ShellFlags;

// The main window: the application's start page at `url`. Maximized on first run, that is when
// the window-state file has nothing for it yet; later runs restore its place.
platform::WindowSpec main_window_recipe(const ShellFlags& flags, std::string url, std::string title, bool first_run);

// One of the suite's application windows; its events go to `on_event` on the main thread.
platform::WindowSpec app_window_recipe(const ShellFlags& flags, const AppWindowSpec& app,
                                       std::function<void(WindowEvent)> on_event);

// The sign-in window: small, no minimum size, kept above `owner` when there is one.
platform::WindowSpec account_window_recipe(const ShellFlags& flags, std::string url, std::string title,
                                           std::optional<std::string> owner);

// The page a window shows once its web process keeps ending: the application's name, and a button
// that tries again by going to `retry_url`, in the person's language.
std::string stopped_page(std::string_view name, std::string_view retry_url);

}  // namespace shell
