#pragma once
// Whether the engine's sandbox for web processes can run here. The engine starts each web process
// through bubblewrap, with a D-Bus proxy beside it; where either is missing, or the system
// forbids the namespaces bubblewrap needs (a container, a kernel setting), a sandboxed web
// process would not start at all and the windows would stay blank. So the shell tries bubblewrap
// once, in the background while GTK starts, and decides before the first web process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace shell::platform {

// The engine's own switch, for debugging: it then starts web processes without the sandbox.
bool sandbox_turned_off();

// The person's cache folder as the shell found it, before the engine was given one of its own.
struct PersonCache {
  bool moved = false;                // XDG_CACHE_HOME now names the engine's folder
  std::optional<std::string> value;  // what XDG_CACHE_HOME was; nothing where it was unset
};

// The engine's sandbox binds the cache folder into every web process, read-write: all of the
// person's `~/.cache`, with other programs' thumbnails and cookies. The engine's processes get a
// folder of the program's own there instead (`<cache folder>/<app id>`), by way of XDG_CACHE_HOME,
// before anything has read it. Programs the shell starts for the person get back what they had
// (see `person_environment`).
PersonCache keep_engine_cache_apart(std::string_view app_id);

// The environment (a GLib list, to free with g_strfreev) for a program the shell starts on the
// person's behalf.
char** person_environment(const PersonCache& cache);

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

}  // namespace shell::platform
