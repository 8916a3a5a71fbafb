#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "account/account.h"
#include "base/build_settings.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/state_registry.h"
#include "base/worker_pool.h"
#include "control/control.h"
#include "files/grants.h"
#include "files/launch.h"
#include "config/config.h"
#include "main/dispatcher.h"
#include "platform/app.h"
#include "protocol/site.h"
#include "shell_main_texts.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "windows/suite.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Cloud requests at once; more wait their turn. A browser keeps six connections to one host.
constexpr std::size_t kNetworkWorkers = 16;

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

// An address as it can be shown on a terminal: control characters replaced, long ones cut.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  if (text.size() > 300) out += "...";
  return out;
}

std::optional<std::string> in_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  return path_join(*dir, name);
}

std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page a window shows once its web process keeps ending: the application's name, and a link
// that tries again.
std::string stopped_page(std::string_view name, std::string_view retry_url) {
  std::string page(texts::stopped_html);
  for (const auto& [mark, value] : {std::pair{std::string_view("{{NAME}}"), html_text(name)},
                                    std::pair{std::string_view("{{RETRY}}"), html_text(retry_url)}}) {
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + value.size())) {
      page.replace(at, mark.size(), value);
    }
  }
  return page;
}

// The settings the main window and the suite's application windows share.
platform::WindowSpec recipe_window(const StateRegistry& states, std::string label, std::string url,
                                   std::string title) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.min_width = 960;
  spec.min_height = 600;
  spec.startup_scripts = {states.get<ShellFlags>().script, std::string(texts::bridge_js)};
  spec.commands = true;
  spec.scripts_open_windows = true;
  return spec;
}

// The account, with the desktop's keyring and a way to reach every window.
std::shared_ptr<Account> make_account(platform::Application& app, const StateRegistry& states, std::string label,
                                      bool enabled) {
  AccountSettings settings{std::string(build::service_base_url), std::string(build::app_id),
                           std::string(build::service_token_prefix), std::move(label), enabled};
  auto store = secret_service_store(settings.store_service, service_host(settings.base_url));
  AccountDesktop desktop;
  desktop.broadcast = [&app](const std::string& script) {
    app.post([&app, script] {
      for (const std::string& window : app.labels()) (void)app.eval(window, script);
    });
  };
  desktop.build_window = [&app, &states]() -> Result<> {
    auto url = app_url(".shell/account.html");
    if (!url) return std::move(url).take_error();
    // Not the window recipe: a small window with no minimum size, kept above the main window
    // when there is one.
    platform::WindowSpec spec;
    spec.label = "account";
    spec.url = std::move(*url);
    spec.title = "Sign in to " + service_host(build::service_base_url);
    spec.width = 460;
    spec.height = 520;
    spec.startup_scripts = {states.get<ShellFlags>().script, std::string(texts::bridge_js)};
    spec.commands = true;
    if (app.exists(kMainWindow)) spec.owner = std::string(kMainWindow);
    return app.build_window(spec);
  };
  return std::make_shared<Account>(std::move(settings), std::move(store), std::move(desktop));
}

// Relayed messages reach the hub page on the main thread, where its window lives. Those that
// arrive while the main thread is busy go to the page together, in one message. Only the
// application's own document takes them: a hub window showing anything else fails them at once.
HubSender hub_sender(platform::Application& app) {
  struct Queue {
    std::mutex mutex;
    std::vector<platform::RelayItem> items;
    std::vector<std::function<void()>> failures;
    bool posted = false;
  };
  auto queue = std::make_shared<Queue>();
  return [&app, queue](HubMessage message, std::function<void()> undeliverable) {
    {
      std::lock_guard lock(queue->mutex);
      queue->items.push_back({message.id, std::move(message.message), std::move(message.session)});
      queue->failures.push_back(std::move(undeliverable));
      if (std::exchange(queue->posted, true)) return;
    }
    app.post([&app, queue] {
      std::vector<platform::RelayItem> items;
      auto failures = std::make_shared<std::vector<std::function<void()>>>();
      {
        std::lock_guard lock(queue->mutex);
        items.swap(queue->items);
        failures->swap(queue->failures);
        queue->posted = false;
      }
      auto undeliverable = [failures] {
        for (const auto& fail : *failures) fail();
      };
      if (!app.relay_to_page(std::string(kMainWindow), "__qsDesktopControl", "qs_control_reply", items, undeliverable)) undeliverable();
    });
  };
}

}  // namespace

int run_shell(int argc, char** argv) {
  const EnvLookup env = process_env();
  const std::optional<std::string> resources = resource_dir(executable_path(), build::build_tree, build::product_name, env);
  const std::optional<std::string> data = data_dir(env, build::app_id);
  const std::optional<std::string> state_file = in_dir(config_dir(env, build::app_id), ".window-state.json");
  const std::vector<std::string> args(argv, argv + argc);

  // What commands run on lives as long as the process: a worker may still be busy (a dialog
  // open, a read under way) when the last window closes, and it ends with the process.
  auto& app = *new platform::Application(build::app_id);
  auto& workers = *new WorkerPool;
  auto& network = *new WorkerPool(kNetworkWorkers);
  auto& states = *new StateRegistry;
  auto& host = *new Host{.main = app,
                          .workers = workers,
                          .network = network,
                          .windows = app,
                          .dialogs = app,
                          .opener = app,
                          .messages = &app,
                          .relauncher = &app};
  auto& shell = *new Shell{states, host};
  auto& dispatcher = *new Dispatcher(shell, command_table());

  // Facilities: single instance, window state; the opener and dialogs come with the platform.
  app.set_second_launch_handler([&](std::vector<std::string> later_args, std::string cwd) {
    const auto paths = Launch::files_from_arguments(later_args, cwd.empty() ? std::nullopt : std::optional(cwd));
    states.get<Launch>().deliver(paths, states.get<Grants>(), app);
    if (app.exists(kMainWindow)) (void)app.present(kMainWindow);
  });
  app.set_window_state_file(state_file, {std::string(kMainWindow)});

  // The private scheme, the command dispatcher, and where pages may go.
  app.set_scheme_handler(std::string(build::scheme),
                         [&states](const SchemeRequest& request) { return states.get<Site>().respond(request); });
  app.set_command_handler([&dispatcher](Invocation call, Responder respond) {
    return dispatcher.dispatch(std::move(call), std::move(respond));
  });
  app.set_command_origin(app_origin());
  // Addresses that are not the application's own go to the desktop's default handler, when it
  // is safe to hand them over.
  auto open_outside = [&app](const std::string& uri) {
    if (may_open_externally(uri)) app.open(uri);
    else std::fprintf(stderr, "Tessarin desktop shell: not opening %s: only web, mail and telephone addresses "
                              "go to the desktop\n", printable(uri).c_str());
  };
  platform::WebPolicy policy;
  policy.allow_navigation = [open_outside](const std::string& uri) {
    if (is_own_url(uri)) return true;
    open_outside(uri);
    return false;
  };
  policy.popup_label = [open_outside](const std::string& uri) -> std::optional<std::string> {
    if (!is_own_url(uri)) {
      open_outside(uri);
      return std::nullopt;
    }
    return next_popup_label();
  };
  policy.place_popup = keep_on_screen;
  policy.download_saved = [&states](const std::string& path) { states.get<Grants>().grant_file(utf8_lossy(path)); };
  // Files dropped on a window whose page left the drop alone open there as a later launch's do.
  // Only the main window and the suite's application windows take them, not the sign-in window
  // or pages' pop-ups.
  policy.files_dropped = [&states, &app](const std::string& label, const std::vector<std::string>& paths) {
    if (!Suite::app_of_label(label)) return;
    states.get<Launch>().deliver_to(label, Launch::files_from_drop(paths), states.get<Grants>(), app);
  };
  // The hub's page took the relayed messages it had not answered with it.
  policy.page_lost = [&states](const std::string& label) {
    if (label == kMainWindow) states.get<Control>().abandon_all();
  };
  policy.stopped_page = [&states](const std::string& retry_url) {
    return stopped_page(display_name(states.get<ShellConfig>(), build::product_name), retry_url);
  };
  app.set_web_policy(std::move(policy));
  app.set_website_data_dir(data);
  const std::string extension_dir = path_join(resources.value_or(""), "webext");
  app.set_extension_dir(extension_dir);
  // Icons lie in share/icons beside bin/, both where the shell is installed and in a build tree.
  if (const auto exe = executable_path()) {
    app.add_icon_dir((fs::path(*exe).parent_path().parent_path() / "share/icons").string());
  }

  auto setup = [&]() -> Result<> {
    const std::string root = app_root(resources, env);
    ShellConfig config = load_shell_config(shell_json_path(root));
    const std::string title = display_name(config, build::product_name);
    ShellFlags flags = shell_flags(config);

    auto suite = std::make_shared<Suite>(root, flags.suite, in_dir(data, "places.json"));
    suite->set_window_builder([&](const AppWindowSpec& spec, std::function<void(WindowEvent)> on_event) {
      platform::WindowSpec window = recipe_window(states, spec.label, spec.url, spec.title);
      window.width = spec.width;
      window.height = spec.height;
      window.position = spec.position;
      window.maximized = spec.maximized;
      window.on_event = std::move(on_event);
      return app.build_window(window);
    });
    states.manage(std::move(suite));
    states.manage(std::make_shared<Site>(root, config.headers));
    // The suite's assistants keep their token across runs where the desktop keeps secrets.
    std::unique_ptr<KeptSecret> control_token;
    if (flags.suite) {
      control_token = secret_service_secret(std::string(build::app_id), "control", "mcp",
                                            title + ": token for assistants on this computer");
    }
    states.manage(std::make_shared<Control>(hub_sender(app), std::move(control_token)));
    states.manage(std::make_shared<Grants>(in_dir(data, "grants.json")));
    states.manage(std::make_shared<Launch>());
    states.manage(std::make_shared<ShellConfig>(config));
    states.manage(make_account(app, states, device_label(title, host_name()), flags.account));
    states.manage(std::make_shared<ShellFlags>(flags));
    states.manage(std::make_shared<Updates>(usable_feed(config.updates), in_dir(data, "updates.json")));

    states.get<Launch>().deliver(Launch::files_from_arguments(args, current_dir()), states.get<Grants>(), app);

    // With automatic checks on, one quiet check 30 seconds after start, on a worker once the time
    // has come; its outcome goes nowhere.
    if (states.get<Updates>().automatic()) {
      app.post_after(std::chrono::seconds(30), [&states, &app, &workers] {
        workers.spawn([&states, &app] { (void)run_update_check(states.get<Updates>(), app, app, /*interactive=*/false); });
      });
    }

    std::error_code ec;
    if (!fs::is_regular_file(path_join(extension_dir, platform::Application::extension_file()), ec)) {
      return fail("the command transport is missing from " + extension_dir);
    }
    auto url = app_url("index.html");
    if (!url) return std::move(url).take_error();
    platform::WindowSpec main = recipe_window(states, std::string(kMainWindow), std::move(*url), title);
    main.width = 1440;
    main.height = 900;
    // Maximized on first run: when the window-state file has no entry for it.
    main.maximized = !app.has_saved_state(kMainWindow);
    main.restore_state = true;
    SHELL_TRY(app.build_window(main));

    return {};
  };

  return app.run(argc, argv, [&] {
    if (auto started = setup(); !started) fail_start(started.error());
  });
}

}  // namespace shell
