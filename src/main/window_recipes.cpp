#include "main/window_recipes.h"

#include <utility>

#include "base/host.h"
#include "base/text.h"
#include "base/translate.h"
#include "config/config.h"
#include "shell_main_texts.h"
#include "windows/suite.h"

namespace shell {
namespace {

// What every window of the application's pages has: the shell's flags and the bridge before any
// page script, and the command transport.
platform::WindowSpec with_bridge(const ShellFlags& flags, std::string label, std::string url, std::string title) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.startup_scripts = {flags.script, std::string(texts::bridge_js)};
  spec.commands = true;
  return spec;
}

// The main window and the application windows: room for an application, and its pages may open
// pop-ups.
platform::WindowSpec application_recipe(const ShellFlags& flags, std::string label, std::string url,
                                        std::string title) {
  platform::WindowSpec spec = with_bridge(flags, std::move(label), std::move(url), std::move(title));
  spec.min_width = 960;
  spec.min_height = 600;
  spec.scripts_open_windows = true;
  return spec;
}

}  // namespace

platform::WindowSpec main_window_recipe(const ShellFlags& flags, std::string url, std::string title, bool first_run) {
  platform::WindowSpec spec = application_recipe(flags, std::string(kMainWindow), std::move(url), std::move(title));
  spec.width = 1440;
  spec.height = 900;
  spec.maximized = first_run;
  spec.restore_state = true;
  return spec;
}

platform::WindowSpec app_window_recipe(const ShellFlags& flags, const AppWindowSpec& app,
                                       std::function<void(WindowEvent)> on_event) {
  platform::WindowSpec spec = application_recipe(flags, app.label, app.url, app.title);
  spec.width = app.width;
  spec.height = app.height;
  spec.position = app.position;
  spec.maximized = app.maximized;
  spec.on_event = std::move(on_event);
  // The windows of one application share its web process; another application's crash or
  // hang, and the hub's, stay out of them.
  if (auto id = Suite::app_of_label(app.label)) spec.process_group = "app-" + *id;
  return spec;
}

platform::WindowSpec account_window_recipe(const ShellFlags& flags, std::string url, std::string title,
                                           std::optional<std::string> owner) {
  platform::WindowSpec spec = with_bridge(flags, "account", std::move(url), std::move(title));
  spec.width = 460;
  spec.height = 520;
  spec.owner = std::move(owner);
  return spec;
}

std::string stopped_page(std::string_view name, std::string_view retry_url) {
  return fill_marks(texts::stopped_html, [&](std::string_view mark) -> std::string {
    if (mark == "HEADING") return markup_escape(fill_in(tr("%s stopped unexpectedly"), {name}));
    if (mark == "MESSAGE") {
      return markup_escape(
          tr("This window stopped working three times within a minute, so it is waiting for you. "
             "The files you saved are not affected."));
    }
    if (mark == "TRY_AGAIN") return markup_escape(tr("Try again"));
    if (mark == "RETRY") return markup_escape(retry_url);
    return {};
  });
}

}  // namespace shell
