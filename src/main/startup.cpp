#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "account/account.h"
#include "base/build_settings.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/translate.h"
#include "base/worker_pool.h"
#include "config/config.h"
#include "control/control.h"
#include "control/hub_sender.h"
#include "files/grants.h"
#include "files/launch.h"
#include "main/dispatcher.h"
#include "main/window_recipes.h"
#include "platform/app.h"
#include "protocol/navigation.h"
#include "protocol/site.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "windows/suite.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Cloud requests at once; more wait their turn. A browser keeps six connections to one host.
constexpr std::size_t kNetworkWorkers = 16;
constexpr std::size_t kAccountWorkers = 8;
// How long the end of the run waits for work still under way: a file being written, a transfer
// being ended (a transfer notices within a second).
constexpr std::chrono::seconds kEndWait{5};

[[noreturn]] void fail_start(const std::string& error) {
  std::fprintf(stderr, "Tessarin desktop shell failed to start: %s\n", error.c_str());
  std::fflush(stderr);
  std::abort();
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::optional<std::string> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

std::optional<std::string> in_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  return path_join(*dir, name);
}

// Where the shell finds what it was installed with, and keeps what it writes.
struct Places {
  std::optional<std::string> resources;
  std::optional<std::string> data;
  std::optional<std::string> window_state;
  std::string extension_dir;
  // Icons lie in share/icons beside bin/, both where the shell is installed and in a build tree.
  std::optional<std::string> icons;
};

Places find_places(const EnvLookup& env) {
  const std::optional<std::string> exe = executable_path();
  Places places;
  places.resources = resource_dir(exe, build::build_tree, build::product_name, env);
  places.data = data_dir(env, build::app_id);
  places.window_state = in_dir(config_dir(env, build::app_id), ".window-state.json");
  places.extension_dir = path_join(places.resources.value_or(""), "webext");
  if (exe) places.icons = (fs::path(*exe).parent_path().parent_path() / "share/icons").string();
  return places;
}

// The account, with the desktop's keyring, its sign-in window and a way to reach every window.
Account& make_account(platform::Application& app, const ShellFlags& flags, const std::string& title) {
  AccountSettings settings{std::string(build::service_base_url), std::string(build::app_id),
                           std::string(build::service_token_prefix), device_label(title, host_name()), flags.account};
  auto store = secret_service_store(settings.store_service, service_host(settings.base_url));
  AccountDesktop desktop;
  desktop.broadcast = [&app](const std::string& script) {
    app.post([&app, script] {
      for (const std::string& window : app.labels()) (void)app.eval(window, script);
    });
  };
  desktop.build_window = [&app, &flags]() -> Result<> {
    return app.build_window(
        account_window_recipe(flags, SHELL_TRY(app_url(".shell/account.html")),
                              fill_in(tr("Sign in to %s"), {service_host(build::service_base_url)}),
                              app.exists(kMainWindow) ? std::optional(std::string(kMainWindow)) : std::nullopt));
  };
  return *new Account(std::move(settings), std::move(store), std::move(desktop));
}

// The control endpoint; relayed messages go to the hub page. The suite's assistants keep their
// token across runs where the desktop keeps secrets.
Control& make_control(platform::Application& app, const ShellFlags& flags, const std::string& title) {
  HubSender to_hub =
      batching_hub_sender(app, [&app](std::vector<HubMessage> batch, const std::function<void()>& undeliverable) {
        std::vector<platform::RelayItem> items;
        items.reserve(batch.size());
        for (HubMessage& m : batch) items.push_back({m.id, std::move(m.message), std::move(m.session)});
        return app.relay_to_page(kMainWindow, "__qsDesktopControl", "qs_control_reply", items, undeliverable).ok();
      });
  std::unique_ptr<KeptSecret> token;
  if (flags.suite) {
    token = secret_service_secret(std::string(build::app_id), "control", "mcp",
                                  title + ": token for assistants on this computer");
  }
  return *new Control(std::move(to_hub), std::move(token));
}

// The shell's parts, in the order they need each other. Nothing here touches the disk beyond the
// application's shell.json, nor the keyring or the network: each part does that when first asked.
// They live as long as the process: the workers, which may still be busy with one (a dialog open,
// a read under way) when the last window closes, are stopped at the end of the run, and the parts
// stay for whatever the process's exit still runs.
Shell& make_shell(platform::Application& app, Host& host, const Places& places, const EnvLookup& env) {
  const std::string root = app_root(places.resources, env);
  const auto& config = *new ShellConfig(load_shell_config(shell_json_path(root)));
  const auto& flags = *new ShellFlags(shell_flags(config));
  const std::string title = display_name(config, build::product_name);

  app.set_threads(config.threads);
  auto& site = *new Site(root, config.headers);
  auto& suite = *new Suite(root, flags.suite, in_dir(places.data, "places.json"));
  suite.set_window_builder([&app, &flags](const AppWindowSpec& spec, std::function<void(WindowEvent)> on_event) {
    return app.build_window(app_window_recipe(flags, spec, std::move(on_event)));
  });
  auto& grants = *new Grants(in_dir(places.data, "grants.json"));
  auto& launch = *new Launch;
  auto& control = make_control(app, flags, title);
  auto& account = make_account(app, flags, title);
  auto& updates = *new Updates(usable_feed(config.updates), in_dir(places.data, "updates.json"));
  return *new Shell{host, config, flags, site, suite, grants, launch, control, account, updates};
}

// The shell's parts and its dispatcher, made once the platform has started: a later launch that
// only hands its files to the running shell never makes them. The platform calls the handlers
// that use them only after that, from its first window on.
struct Core {
  Shell* shell = nullptr;
  Dispatcher* dispatcher = nullptr;
};

// Where pages may go, what becomes of their downloads and dropped files, and what a window shows
// when its web process keeps ending.
platform::WebPolicy web_policy(platform::Application& app, const Core& core) {
  platform::WebPolicy policy;
  // One for the whole run: every window's page shares the bound on opening the browser.
  auto& outside = *new OutsideOpener(app);
  policy.allow_navigation = [&outside](const std::string& uri, Gesture gesture) {
    return allow_navigation(uri, gesture, outside);
  };
  policy.popup_label = [&outside](const std::string& uri, Gesture gesture) {
    return popup_label(uri, gesture, outside);
  };
  policy.place_popup = keep_on_screen;
  policy.download_saved = [&core](const std::string& path) { core.shell->grants.grant_file(utf8_lossy(path)); };
  // Files dropped on a window whose page left the drop alone open there as a later launch's do.
  // Only the main window and the suite's application windows take them, not the sign-in window
  // or pages' pop-ups.
  policy.files_dropped = [&core, &app](const std::string& label, const std::vector<std::string>& paths) {
    if (!Suite::app_of_label(label)) return;
    // What was handed over goes to the desktop's recent files, not what a drop carried past that.
    app.add_recent(core.shell->launch.deliver_to(label, Launch::files_from_drop(paths), core.shell->grants, app));
  };
  // The hub's page took the relayed messages it had not answered with it.
  policy.page_lost = [&core](const std::string& label) {
    if (label == kMainWindow) core.shell->control.abandon_all();
  };
  policy.stopped_page = [&core](const std::string& retry_url) {
    return stopped_page(display_name(core.shell->config, build::product_name), retry_url);
  };
  return policy;
}

// The worker pools the commands run on, owned by the run.
struct Pools {
  WorkerPool workers;
  WorkerPool network{kNetworkWorkers};
  WorkerPool account_calls{kAccountWorkers};
};

// Once the loop has ended, work still under way is told to end and waited for: a transfer in
// flight stops, a wait for the person's answer gives up, the account's polls end. So nothing of
// it runs while the process's exit takes down the libraries it uses (the TLS library's cleanup
// under a transfer was a use after free). Work that does not end in time is left to the kernel:
// the process then ends at once, without that cleanup.
int end_work(int status, Pools& pools, Shell* shell) {
  if (shell) (void)shell->account.next_flow();
  for (WorkerPool* pool : {&pools.workers, &pools.network, &pools.account_calls}) pool->request_stop();
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  bool ended = true;
  for (WorkerPool* pool : {&pools.workers, &pools.network, &pools.account_calls}) {
    ended = pool->join_until(deadline) && ended;
  }
  if (!ended) {
    std::fprintf(stderr, "Tessarin desktop shell: work still under way after %lld seconds is left unfinished\n",
                 static_cast<long long>(kEndWait.count()));
    std::fflush(nullptr);
    std::_Exit(status);
  }
  if (shell) shell->account.join_polls();
  return status;
}

}  // namespace

int run_shell(int argc, char** argv) {
  (void)raise_open_file_limit();
  const EnvLookup env = process_env();
  const Places places = find_places(env);
  const std::vector<std::string> args(argv, argv + argc);

  // The platform and the desktop facilities it gives the commands live as long as the process,
  // as the shell's parts do; the workers the commands run on are stopped at the end of the run.
  auto& app = *new platform::Application(build::app_id);
  Pools pools;
  WorkerPool& workers = pools.workers;
  auto& host = *new Host{.main = app,
                         .workers = workers,
                         .network = pools.network,
                         .account_calls = pools.account_calls,
                         .windows = app,
                         .dialogs = app,
                         .opener = app,
                         .messages = &app,
                         .relauncher = &app};
  auto& core = *new Core;

  app.set_second_launch_handler([&app, &core](std::vector<std::string> later_args, std::string cwd) {
    const auto paths = Launch::files_from_arguments(later_args, cwd.empty() ? std::nullopt : std::optional(cwd));
    app.add_recent(core.shell->launch.deliver(paths, core.shell->grants, app));
    if (app.exists(kMainWindow)) (void)app.present(kMainWindow);
  });
  app.set_window_state_file(places.window_state);
  app.set_scheme_handler(std::string(build::scheme),
                         [&core](const SchemeRequest& request) { return core.shell->site.respond(request); });
  app.set_media_opener([&core](std::string_view path) { return core.shell->site.open(path); });
  app.set_command_handler([&core](Invocation call, Responder respond) {
    return core.dispatcher->dispatch(std::move(call), std::move(respond));
  });
  app.set_command_origin(app_origin());
  app.set_web_policy(web_policy(app, core));
  app.set_website_data_dir(places.data);
  app.set_extension_dir(places.extension_dir);
  if (places.icons) app.add_icon_dir(*places.icons);

  auto start = [&]() -> Result<> {
    Shell& shell = make_shell(app, host, places, env);
    core.shell = &shell;
    core.dispatcher = new Dispatcher(shell, command_table());

    app.set_display_name(display_name(shell.config, build::product_name));
    const auto files = Launch::files_from_arguments(args, current_dir());
    app.add_recent(shell.launch.deliver(files, shell.grants, app));

    // With automatic checks on, one quiet check 30 seconds (or the build's "firstCheck") after
    // start, on a worker once the time has come; its outcome goes nowhere. Automatic checks need a
    // feed, so the configuration is there.
    if (shell.updates.automatic() && shell.config.updates) {
      app.post_after(shell.config.updates->first_check, [&app, &workers, &updates = shell.updates] {
        workers.spawn([&app, &updates] { (void)run_update_check(updates, app, app, /*interactive=*/false); });
      });
    }

    std::error_code ec;
    if (!fs::is_regular_file(path_join(places.extension_dir, platform::Application::extension_file()), ec)) {
      return fail("the command transport is missing from " + places.extension_dir);
    }
    return app.build_window(main_window_recipe(shell.flags, SHELL_TRY(app_url("index.html")),
                                               display_name(shell.config, build::product_name),
                                               /*first_run=*/!app.has_saved_state(kMainWindow)));
  };

  const int status = app.run(argc, argv, [&] {
    if (auto started = start(); !started) fail_start(started.error());
  });
  // The suite writes where its windows were on a thread of its own, which the end of the program
  // does not wait for: what it remembered last is written here.
  if (core.shell) core.shell->suite.save_places();
  return end_work(status, pools, core.shell);
}

}  // namespace shell
