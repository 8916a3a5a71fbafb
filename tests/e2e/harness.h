#pragma once
// End-to-end harness: runs the real shell binary on a fixture application root, under the
// desktop that run-under-desktop.sh provides (Xvfb, a window manager, a private D-Bus session),
// and talks to its pages over loopback: each fixture page loads driver.js, which fetches scripts
// from the test's server, runs them and posts back what they return.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a page script gave back: its value, or the error it threw (message and `code`).
struct Outcome {
  bool ok = false;
  Json value;
  std::string error;
  std::string code;
  std::string name;
};

class Server;

class Page {
 public:
  Page(Server& server, std::string channel) : m_server(&server), m_channel(std::move(channel)) {}
  // Runs `code` as the body of an async function in the page and returns its outcome.
  Outcome run(const std::string& code, std::chrono::milliseconds timeout = 20s);
  // The same, failing the test when the script threw.
  Json eval(const std::string& code, std::chrono::milliseconds timeout = 20s);
  // Opens `url` in a new window with window.open's `features` ("width=400,height=300").
  void open_popup(const std::string& url, const std::string& features);
  // Clicks a link that downloads `text` as `file_name`, the way a page saves what it made.
  void start_download(const std::string& text, const std::string& file_name);

 private:
  Server* m_server;
  std::string m_channel;
};

// The loopback server the pages report to. It also answers other paths through handlers.
class Server {
 public:
  Server();
  ~Server();
  int port() const { return m_port; }
  std::string url(const std::string& path = "/") const;

  // Waits until a page with this channel polls.
  bool wait_for_channel(const std::string& channel, std::chrono::milliseconds timeout = 30s);
  // How many polls pages on this channel have made so far.
  int polls(const std::string& channel);
  Page page(const std::string& channel) { return Page(*this, channel); }

  struct Request {
    std::string method, path, body;
  };
  struct Response {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
  };
  void handle(const std::string& path, std::function<Response(const Request&)> handler);

  struct State;
  std::unique_ptr<State> m_state;

 private:
  int m_port = 0;
};

// A temporary tree for one shell run: home, XDG folders, the application root.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  fs::path dir;
  fs::path home() const { return dir / "home"; }
  // Where screenshots go: $E2E_SHOTS when it is set, for a person to look at, else a folder of
  // the sandbox's. Made on the first call.
  fs::path shots() const;
  fs::path data_home() const { return dir / "home/.local/share"; }
  fs::path config_home() const { return dir / "home/.config"; }
  fs::path root() const { return dir / "app/root"; }  // the application root
  fs::path files() const { return dir / "files"; }    // a place for the person's files
  fs::path data_dir() const;                          // the shell's data directory
  fs::path config_dir() const;                        // the shell's configuration directory
  fs::path opened_urls() const { return dir / "opened-urls.txt"; }

  // Writes a file (creating folders) below `dir`.
  void write(const fs::path& path, const std::string& content) const;
  // Writes the application root's pages: index.html with the driver on channel "main", plus
  // any extra files given (path relative to the root).
  void write_app(const Server& server, const std::string& body_html = "",
                 const std::map<std::string, std::string>& extra = {}, const std::string& title = "Fixture") const;
  // A page of the application root that runs the driver on `channel`.
  void write_page(const Server& server, const std::string& name, const std::string& channel,
                  const std::string& body_html = "", const std::string& title = "Fixture") const;
  void write_shell_json(const std::string& json) const;
  // A window-state file that places the main window, not maximized, at (120, 90), 1000 x 700.
  void place_main_window() const;
  fs::path window_state_file() const { return config_dir() / ".window-state.json"; }
  std::vector<std::string> read_opened_urls() const;
};

// One run of the shell binary.
class Shell {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to or replacing the test environment
    std::vector<std::string> unset_env;
    std::optional<fs::path> binary;  // defaults to the built shell
    std::optional<fs::path> cwd;
  };
  Shell(const Sandbox& sandbox, Options options);
  Shell(const Sandbox& sandbox) : Shell(sandbox, Options{}) {}
  ~Shell();

  pid_t pid() const { return m_pid; }
  // Waits for the process to end; the wait status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  // Ends it the way the desktop does (SIGTERM), then harder if needed.
  void stop();
  void kill_now();
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  pid_t m_pid = -1;
  fs::path m_stdout;
  fs::path m_stderr;
  std::optional<int> m_status;
};

// One shell on one fixture application root, reporting to one loopback server.
class ShellTest : public testing::Test {
 protected:
  // Starts the shell on what `box` holds; succeeds once its main page reports.
  testing::AssertionResult launch(Shell::Options options = {});
  Page main() { return server.page("main"); }
  // A page that the test's loopback server serves itself, not the application's own, at `path`
  // under the application's host name; it runs the driver on `channel`. Its address.
  std::string serve_foreign_page(const std::string& path, const std::string& channel);
  // Sends the main window to `url` from the page on `from`, and waits for `channel` to report.
  bool navigate(const std::string& from, const std::string& url, const std::string& channel);

  Server server;
  Sandbox box;
  std::unique_ptr<Shell> shell;
};

// The whole content of a file, or "" when there is none.
std::string read_text(const fs::path& file);

// An application page of the suite whose driver channel comes from its address (?ch=...), or
// else its path, so that several windows of one application can be told apart.
std::string app_page(const std::string& title, const std::string& body_html = "");

// The suite edition's fixture: its hub as the main window (titled "Hub", reporting on "main") and,
// unless it is empty, `glimmerstave` as the page of the application "glimmerstave".
void write_hub(const Sandbox& box, const Server& server, const std::string& glimmerstave = app_page("Glimmer"));

// The web processes that the shell `pid` started, directly or through the sandbox's launcher.
std::vector<pid_t> web_processes(pid_t shell);
// The mount namespace process `pid` is in (empty when it cannot be read): a sandboxed web
// process's differs from the shell's.
std::string mount_namespace(pid_t pid);

fs::path shell_binary();
fs::path source_dir();

// X11 helpers over xdotool, xprop and ImageMagick.
struct WindowInfo {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
  bool maximized = false, fullscreen = false;
};
std::vector<std::string> find_windows(const std::string& title_regex);
std::optional<WindowInfo> window_info(const std::string& id);
// Waits until exactly the windows whose title matches exist (at least `count`).
std::optional<WindowInfo> wait_for_window(const std::string& title_regex, std::chrono::milliseconds timeout = 20s);
std::string active_window();
// Asks the window manager to maximize or restore a window (_NET_WM_STATE).
void set_maximized(const std::string& id, bool on);
void screenshot(const fs::path& file);
// A real click (XTEST) with `button` (1 left, 3 right) on the left part of the element of
// `page` that `selector` names, in the window `window`. An element inside a frame: `selector`
// names the frame, and (fx, fy) where in it, as fractions of its size.
void click(Page page, const std::string& window, const std::string& selector, int button = 1);
void click_in_frame(Page page, const std::string& window, const std::string& frame, double fx = 0.5, double fy = 0.5);
int run_command(const std::string& command, std::string* output = nullptr);
// Polls `condition` until it holds or the time runs out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace e2e
