#pragma once
// The web-view application shell: one GTK application with WebKit windows found by label, the
// private scheme, the command transport, native dialogs, the default URL handler, single
// instance and the window-state file. Nothing here knows what the shell's commands mean.

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command.h"
#include "base/host.h"
#include "base/result.h"

namespace shell::platform {

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;  // inner size in logical pixels, when not maximized
  int height = 600;
  bool maximized = false;
  int min_width = 0;  // minimum inner size
  int min_height = 0;
  std::vector<std::string> startup_scripts;     // main frame only, before any page script
  bool commands = false;                        // the page may call commands
  bool scripts_open_windows = false;            // window.open works without a user gesture
  bool restore_state = false;                   // the window-state file restores this window
  std::optional<std::string> owner;             // kept above this window and grouped with it, if open
  std::optional<std::pair<int, int>> position;  // outer position in logical pixels; nothing: the system's
  std::function<void(WindowEvent)> on_event;    // moves, resizes, close requests, focus, the end
  // Windows of one group (and their pages' pop-ups) share a web process; empty: one of its own.
  std::string process_group;
};

// How windows treat navigations and pages' requests for new windows. Called on the main thread.
struct WebPolicy {
  // False cancels the navigation (the policy may hand the URL elsewhere).
  std::function<bool(const std::string& uri, Gesture gesture)> allow_navigation;
  // Nothing denies the new window; otherwise the label it gets.
  std::function<std::optional<std::string>(const std::string& uri, Gesture gesture)> popup_label;
  // Where a new pop-up must go to be reachable; nothing leaves it where it is.
  std::function<std::optional<Rect>(const Rect& popup, const std::vector<Rect>& monitors,
                                    const std::optional<Rect>& main_monitor, const std::optional<Rect>& primary)>
      place_popup;
  // A download is about to be saved where the person chose (in any window, pop-ups included).
  std::function<void(const std::string& path)> download_saved;
  // The person dropped local files (from the file manager) on a window whose page did not take
  // the drop itself: the paths, in the drag's order. Only windows showing a document of the
  // command origin report drops; a drop never navigates a window, taken or not.
  std::function<void(const std::string& label, const std::vector<std::string>& paths)> files_dropped;
  // A window's web process ended (crashed, went over its memory limit, or was killed) and the
  // window is loading its page again: what the dead page waited for can be settled now.
  std::function<void(const std::string& label)> page_lost;
  // The page a window shows, instead of loading its own again, once its web process ended three
  // times within a minute: a complete HTML document whose way to try again is a button that
  // goes to `retry_url`.
  std::function<std::string(const std::string& retry_url)> stopped_page;
};

// The query parameter that a page loaded again after its web process ended finds in its address.
inline constexpr std::string_view kRestoredParameter = "restored=1";

// One message for a page's listener (see Application::relay_to_page).
struct RelayItem {
  std::uint64_t id = 0;
  std::string message;  // JSON text
  std::string session;
};

class Application final : public WindowOps,
                          public MainThread,
                          public Opener,
                          public Dialogs,
                          public MessageDialogs,
                          public Relauncher {
 public:
  explicit Application(std::string_view app_id);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registrations, made before run().
  // The window-state file; the windows it keeps are those built with `restore_state`.
  void set_window_state_file(std::optional<std::string> path);
  // A later launch of the same application hands its arguments and working directory here.
  void set_second_launch_handler(std::function<void(std::vector<std::string> args, std::string cwd)> handler);
  // Answers the private scheme; called on worker threads.
  void set_scheme_handler(std::string scheme, std::function<SchemeResponse(const SchemeRequest&)> handler);
  // Opens the files the scheme would serve for the web processes' media players (audio and video
  // elements); called on threads of the shell's own, never the main thread.
  void set_media_opener(std::function<MediaFile(std::string_view request_path)> opener);
  // Takes each command call; returns false for a name it does not know.
  void set_command_handler(std::function<bool(Invocation, Responder)> handler);
  // Only documents of this origin (and blob: documents they made) get a window's start-up
  // scripts and the command transport, and only their calls reach the command handler.
  void set_command_origin(std::string origin);
  void set_web_policy(WebPolicy policy);
  // Where WebKit keeps the pages' own storage; nothing keeps it in memory.
  void set_website_data_dir(std::optional<std::string> dir);
  // SharedArrayBuffer in the web processes, which then load nothing but the command origin's
  // documents and files (and blob: and data: ones). Before the first window.
  void set_threads(bool on);
  // The folder holding the web process extension that carries commands (see extension_file()).
  void set_extension_dir(std::string dir);
  static std::string_view extension_file();
  // A folder of icon themes to search besides the desktop's own, for a shell that is not
  // installed where the desktop looks (a build tree, a private prefix). Every window shows the
  // icon named after the application id.
  void add_icon_dir(std::string dir);

  // The name people know the program by: the title of windows and dialogs that have none, and
  // the name of the program in the desktop's recent files.
  void set_display_name(const std::string& name);

  // Runs the event loop until the last window has closed; `setup` runs once on the main thread
  // before it, in the first instance only. Returns the process's exit status.
  int run(int argc, char** argv, std::function<void()> setup);

  // Main thread only.
  Result<> build_window(const WindowSpec& spec);
  // Lists local files the person opened or saved through the shell in the desktop's recent files.
  void add_recent(const std::vector<std::string>& paths);
  // Whether the window-state file holds an entry for the label.
  bool has_saved_state(std::string_view label) const;
  // Hands messages to a listener function of the window's page: for each one, the page's global
  // `listener` is called with (id, the message as a value, {id: session}); where the page has no
  // such function, the command `fallback` is called for it through the page's own transport with
  // {id, answer: null, missing: true}. Only a document of the application's own takes them;
  // `refused` is called on the main thread when the page could not (another document, the page
  // gone). The messages travel as data: nothing of them is ever run as a script. Calls of
  // `fallback` that the page makes while it takes them reach the command handler together, as
  // one batch, each dispatched as if it had come alone.
  Result<> relay_to_page(std::string_view label, const std::string& listener, const std::string& fallback,
                         const std::vector<RelayItem>& items, std::function<void()> refused);

  // WindowOps
  bool exists(std::string_view label) override;
  std::optional<bool> is_fullscreen(std::string_view label) override;
  Result<> set_fullscreen(std::string_view label, bool on) override;
  Result<> close(std::string_view label) override;
  Result<> present(std::string_view label) override;
  Result<> eval(std::string_view label, std::string script) override;
  std::vector<std::string> labels() override;
  std::optional<std::string> title(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) override;
  std::optional<WindowGeometry> geometry(std::string_view label) override;
  std::vector<Rect> monitors() override;

  // MainThread
  void post(std::function<void()> task) override;
  bool is_current() const override;
  // Runs `task` on the main thread once `delay` has passed, if the loop still runs then.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Opener
  void open(std::string_view uri) override;
  Result<> open_checked(std::string_view uri) override;

  // Dialogs
  Result<std::optional<std::vector<std::string>>> choose(const FileDialogRequest& request) override;

  // MessageDialogs
  void inform(const std::string& title, const std::string& message) override;
  Result<bool> ask(const std::string& title, const std::string& message, const std::string& accept,
                   const std::string& cancel) override;

  // Relauncher
  Error relaunch(const std::string& program) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace shell::platform
