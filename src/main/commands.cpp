// The command table, and the commands of the shell core.

#include "account/account.h"
#include "account/commands.h"
#include "base/args.h"
#include "base/build_settings.h"
#include "control/control.h"
#include "control/control_commands.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch.h"
#include "config/config.h"
#include "main/dispatcher.h"
#include "protocol/site.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "windows/suite.h"
#include "windows/window_commands.h"

namespace shell {
namespace {

// Tells a page what it is running in. The answer depends on the caller only through "windowId",
// the label of the window that made the call; everything else comes from the configuration, the
// flags and the build.
Reply info(Shell& shell, const Invocation& call) {
  const ShellConfig& config = shell.config;
  Json out = Json::object();
  out["app"] = config.app;
  out["name"] = config.name;
  out["platform"] = "linux";
  // Two versions go out: "shell" is the one compiled into this program, "version" below is the
  // application's, read from its configuration.
  out["shell"] = std::string(build::version);
  out["suite"] = shell.flags.suite;
  out["version"] = config.version;
  out["windowId"] = call.window;
  return Answer(std::move(out));
}

// Acts on the calling window only; the page passes the wanted state in `on`, so repeating a call
// does not toggle it back.
Reply set_fullscreen(Shell& shell, const Invocation& call) {
  // A failed read of `on` ends the call here, before the window is touched.
  const bool on = SHELL_TRY(ArgReader(call).boolean("on"));
  WindowOps& windows = shell.host.windows;
  const std::optional<bool> now = windows.is_fullscreen(call.window);
  // When the current state is unknown, only a request to enter full screen goes through: unknown
  // with on=true calls set_fullscreen, unknown with on=false does nothing. With a known state the
  // call is made only on a difference, so true with on=true is skipped.
  if (now ? *now != on : on) (void)windows.set_fullscreen(call.window, on);
  return Answer(Json(nullptr));
}

// A page can close only its own window, since the label comes from the call and not from its
// arguments.
Reply close_window(Shell& shell, const Invocation& call) {
  // Only the sign-in window and application windows close this way; the hub is closed only by
  // the person.
  if (call.window == "account" || call.window.starts_with("app-")) (void)shell.host.windows.close(call.window);
  // The answer is null whether the window was closed, refused or failed to close, so the page
  // cannot tell these apart.
  return Answer(Json(nullptr));
}

// Asking changes state: the main page's first call also switches Launch from keeping files to
// pushing them, so a page should be ready to receive pushed files when it calls this.
Reply launch_files(Shell& shell, const Invocation& call) {
  // The main page gets the launch files; an application window the paths it was opened with.
  std::vector<std::string> paths =
      call.window == kMainWindow ? shell.launch.take_for_main() : shell.suite.take_pending(call.window);
  return Answer(Json(std::move(paths)));
}

Reply updates_status(Shell& shell, const Invocation&) { return Answer(shell.updates.status()); }

Reply updates_set_auto(Shell& shell, const Invocation& call) {
  const bool on = SHELL_TRY(ArgReader(call).boolean("on"));
  return Answer(shell.updates.set_automatic(on));
}

// Shares run_update_check with the quiet check after start, which passes interactive=false. Host
// holds the messages and the relauncher as pointers that are dereferenced here, so both must be
// set before this command can run; run_shell points them at the application.
Reply updates_check(Shell& shell, const Invocation&) {
  return Answer(Json(SHELL_TRY(run_update_check(shell.updates, *shell.host.messages, *shell.host.relauncher,
                                                /*interactive=*/true))));
}

// Adapters from the table's handler shape to the file commands' explicit dependencies.
template <Reply (*F)(Grants&, Dialogs&, const Invocation&)>
Reply with_dialogs(Shell& shell, const Invocation& call) {
  // F is a template argument, so each instance, such as with_dialogs<open_dialog>, is a plain
  // function that fits Handler and carries no state of its own.
  return F(shell.grants, shell.host.dialogs, call);
}
// These handlers get the grants as const, unlike the dialog commands, which receive them
// modifiable.
template <Reply (*F)(const Grants&, const Invocation&)>
Reply with_grants(Shell& shell, const Invocation& call) {
  return F(shell.grants, call);
}

template <Reply (*F)(Account&, const Invocation&)>
Reply with_account(Shell& shell, const Invocation& call) {
  return F(shell.account, call);
}
// Matches QuickHandler: an empty result means no answer is at hand, and the dispatcher then sends
// the call to the spec's ordinary handler on a pool.
template <std::optional<Reply> (*F)(Account&, const Invocation&)>
std::optional<Reply> quick_with_account(Shell& shell, const Invocation& call) {
  return F(shell.account, call);
}
template <Reply (*F)(Account&, Opener&, const Invocation&)>
Reply with_account_opener(Shell& shell, const Invocation& call) {
  return F(shell.account, shell.host.opener, call);
}
Reply open_account_window(Shell& shell, const Invocation& call) {
  return account_window(shell.account, shell.host.windows, call);
}
Reply open_window(Shell& shell, const Invocation& call) {
  return windows_open(shell.suite, shell.grants, shell.site, shell.host.windows, call);
}
template <Reply (*F)(Suite&, WindowOps&, const Invocation&)>
Reply with_suite(Shell& shell, const Invocation& call) {
  return F(shell.suite, shell.host.windows, call);
}

// The control commands also get the suite flag, the same one that decides in make_control whether
// a kept token is set up.
template <Reply (*F)(Control&, bool, const Invocation&)>
Reply with_control(Shell& shell, const Invocation& call) {
  return F(shell.control, shell.flags.suite, call);
}

}  // namespace

// Names are string views that the dispatcher also uses as its map keys, so they must outlive it;
// string literals do. A new command needs a name not used yet, because a second entry with the
// same name is ignored.
std::vector<CommandSpec> command_table() {
  // An EventLoop handler holds up the event loop until it returns, so one that waits for a disk, a
  // dialog or the network belongs on a pool. qs_account_cancel runs on the general workers, so it
  // need not wait for an account thread that a sign-in may be holding.
  return {
      {"qs_info", Runs::EventLoop, info},
      {"qs_set_fullscreen", Runs::EventLoop, set_fullscreen},
      {"qs_close_window", Runs::EventLoop, close_window},
      {"qs_launch_files", Runs::EventLoop, launch_files},
      {"qs_open_dialog", Runs::Async, with_dialogs<open_dialog>},
      {"qs_save_dialog", Runs::Async, with_dialogs<save_dialog>},
      {"qs_open_folder_dialog", Runs::Async, with_dialogs<open_folder_dialog>},
      {"qs_read_file", Runs::Async, with_grants<read_file>},
      {"qs_write_file", Runs::Async, with_grants<write_file>},
      {"qs_stat", Runs::Async, with_grants<stat_path>},
      {"qs_list_dir", Runs::Async, with_grants<list_dir>},
      {"qs_account_status", Runs::Account, with_account<account_status>, quick_with_account<account_status_at_hand>},
      {"qs_account_sign_in", Runs::Account, with_account_opener<account_sign_in>},
      {"qs_account_cancel", Runs::Async, with_account<account_cancel>},
      {"qs_account_sign_out", Runs::Account, with_account<account_sign_out>},
      {"qs_account_open_device", Runs::Async, with_account_opener<account_open_device>},
      {"qs_account_window", Runs::EventLoop, open_account_window},
      {"qs_cloud_request", Runs::Network, with_account<cloud_request>},
      {"qs_windows_open", Runs::EventLoop, open_window},
      {"qs_windows_list", Runs::EventLoop, with_suite<windows_list>},
      {"qs_windows_focus", Runs::EventLoop, with_suite<windows_focus>},
      {"qs_windows_focus_hub", Runs::EventLoop, with_suite<windows_focus_hub>},
      {"qs_control_start", Runs::Async, with_control<control_start>},
      {"qs_control_stop", Runs::EventLoop, with_control<control_stop>},
      {"qs_control_server", Runs::EventLoop, with_control<control_server>},
      {"qs_control_new_token", Runs::Async, with_control<control_new_token>},
      {"qs_control_drop_session", Runs::EventLoop, with_control<control_drop_session>},
      {"qs_control_reply", Runs::EventLoop, with_control<control_reply>},
      {"qs_updates_status", Runs::EventLoop, updates_status},
      {"qs_updates_set_auto", Runs::EventLoop, updates_set_auto},
      {"qs_updates_check", Runs::Async, updates_check},
  };
}

}  // namespace shell
