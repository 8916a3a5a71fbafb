// The command table, and the commands of the shell core.

#include "base/args.h"
#include "base/build_settings.h"
#include "main/config.h"
#include "main/dispatcher.h"

namespace shell {
namespace {

Reply info(Shell& shell, const Invocation& call) {
  const ShellConfig& config = shell.states.get<ShellConfig>();
  Json out = Json::object();
  out["app"] = config.app;
  out["name"] = config.name;
  out["platform"] = "linux";
  out["shell"] = std::string(build::version);
  out["suite"] = shell.states.get<ShellFlags>().suite;
  out["version"] = config.version;
  out["windowId"] = call.window;
  return Answer(std::move(out));
}

Reply set_fullscreen(Shell& shell, const Invocation& call) {
  auto on = ArgReader(call).boolean("on");
  if (!on) return std::move(on).take_error();
  WindowOps& windows = shell.host.windows;
  const std::optional<bool> now = windows.is_fullscreen(call.window);
  if (now ? *now != *on : *on) (void)windows.set_fullscreen(call.window, *on);
  return Answer(Json(nullptr));
}

Reply close_window(Shell& shell, const Invocation& call) {
  // Only the sign-in window and application windows close this way; the hub is closed only by
  // the person.
  if (call.window == "account" || call.window.starts_with("app-")) (void)shell.host.windows.close(call.window);
  return Answer(Json(nullptr));
}

}  // namespace

std::vector<CommandSpec> command_table() {
  return {
      {"qs_info", Runs::EventLoop, info},
      {"qs_set_fullscreen", Runs::EventLoop, set_fullscreen},
      {"qs_close_window", Runs::EventLoop, close_window},
  };
}

}  // namespace shell
