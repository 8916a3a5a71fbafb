#pragma once
// Whether the engine's sandbox for web processes can run here. The engine starts each web process
// through bubblewrap, with a D-Bus proxy beside it; where either is missing, or the system
// forbids the namespaces bubblewrap needs (a container, a kernel setting), a sandboxed web
// process would not start at all and the windows would stay blank. So the shell tries bubblewrap
// once, in the background while GTK starts, and decides before the first web process.

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::platform {

// The engine's own switch, for debugging: it then starts web processes without the sandbox.
bool sandbox_turned_off();

// What the shell changed in its own environment for the engine, before anything read it: the
// variables and what they were. Programs the shell starts for the person get back what they had
// (see `person_environment`).
struct PersonEnvironment {
  struct Replaced {
    std::string name;
    std::optional<std::string> value;  // what it was; nothing where it was unset
  };
  std::vector<Replaced> replaced;

  // Sets the variable in this process, keeping what it was; false where it could not be set.
  bool replace(const char* name, const std::string& value);
};

// Gives the engine the folders of the program's own that its sandbox needs, by way of the
// environment, before anything has read it:
//  - The engine's sandbox binds the cache folder into every web process, read-write: all of the
//    person's `~/.cache`, with other programs' thumbnails and cookies. The engine's processes get
//    `<cache folder>/<app id>` instead (XDG_CACHE_HOME).
//  - Where the session has no runtime folder (XDG_RUNTIME_DIR unset: su, some ssh and container
//    sessions), GLib uses the cache folder in its place, and the engine makes its bus sockets
//    there: below a long home their paths pass the 107 bytes a socket's path may have, the
//    engine's bus proxy cannot listen, and the engine ends the program. The shell then takes a
//    runtime folder of its own in the temporary folder (see `own_runtime_dir`).
PersonEnvironment prepare_engine_environment(std::string_view app_id);

// A folder only this user can enter, in `tmp`, for this program's sockets: `<tmp>/<app id>-<uid>`,
// made 0700 or found as exactly that (a folder, not a link, this user's, no one else's rights),
// else a new one of a name no one can foresee. Nothing where neither can be made.
std::optional<std::string> own_runtime_dir(const std::string& tmp, std::string_view app_id);

// The environment (a GLib list, to free with g_strfreev) for a program the shell starts on the
// person's behalf.
char** person_environment(const PersonEnvironment& env);

class SandboxProbe {
 public:
  SandboxProbe() = default;
  ~SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  // Starts the trial; returns at once.
  void start();
  // Nothing when the sandbox can run; else why it cannot. Waits for the trial when it is still
  // under way (it takes a few milliseconds).
  std::optional<std::string> unavailable();

 private:
  bool m_started = false;
  pid_t m_trial = -1;
  std::optional<std::string> m_reason;
  bool m_decided = false;
};

// Screen readers and the sandbox. A sandboxed web process reaches the accessibility bus only
// through a filtering proxy. It sends its focus and text events only to the listeners it knows
// of: the ones registered when it started, and later ones that the registry announces with its
// EventListenerRegistered signal. The engine's own proxy names that signal in a rule that
// xdg-dbus-proxy before 0.1.6 does not match (it takes the signal's name for the sender's), so
// the announcement never arrives and a screen reader started after the program hears nothing of
// the pages. The shell runs a proxy of its own with the engine's rules, the announcement's rule
// naming its sender, and hands it to the web processes in place of the engine's.
// Workaround: remove this once the engine's rule matches on the xdg-dbus-proxy the systems ship
// (WebKit's XDGDBusProxy::accessibilityProxy; fixed on the proxy's side in 0.1.6).
class AccessibilityProxy {
 public:
  AccessibilityProxy() = default;
  ~AccessibilityProxy();
  AccessibilityProxy(const AccessibilityProxy&) = delete;
  AccessibilityProxy& operator=(const AccessibilityProxy&) = delete;

  // Looks for the accessibility bus (one short call on `session`, the application's session bus)
  // and, where there is one, starts the proxy in a folder of its own in `runtime_dir` and points
  // the engine at it (WEBKIT_A11Y_BUS_ADDRESS, kept in `env`, which the engine reads once, before
  // its first web process). Returns without waiting for the proxy to listen. Where there is no
  // bus, or the person set WEBKIT_A11Y_BUS_ADDRESS, nothing is changed. Before the worker threads
  // start (it changes the environment).
  void start(const std::string& runtime_dir, std::string_view app_id, GDBusConnection* session, PersonEnvironment& env);
  // The folder to add to the sandbox once the proxy listens; nothing where there is no proxy (no
  // accessibility bus, or a proxy that failed: the engine's own then serves, as it would without
  // this one).
  std::optional<std::string> ready();
  // The web processes run without the sandbox, or the proxy failed: it ends, and the engine is
  // no longer pointed at it.
  void cancel();
  // Ends the proxy, reaps it and removes its socket and folder. Safe to call more than once.
  void stop();

 private:
  pid_t m_pid = -1;
  guint m_watch = 0;  // reaps the proxy should it end early
  int m_sync = -1;    // the proxy writes a byte here once it listens, and ends once it is closed
  std::string m_dir;
  std::string m_socket;
  bool m_pointed = false;  // WEBKIT_A11Y_BUS_ADDRESS names this proxy
  bool m_listening = false;
};

}  // namespace shell::platform
