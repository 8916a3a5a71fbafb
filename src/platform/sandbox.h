#pragma once
// Whether the engine's sandbox for web processes can run here. The engine starts each web process
// through bubblewrap, with a D-Bus proxy beside it; where either is missing, or the system
// forbids the namespaces bubblewrap needs (a container, a kernel setting), a sandboxed web
// process would not start at all and the windows would stay blank. So the shell tries bubblewrap
// once, in the background while GTK starts, and decides before the first web process.

#include <sys/types.h>

#include <optional>
#include <string>

namespace shell::platform {

// The engine's own switch, for debugging: it then starts web processes without the sandbox.
bool sandbox_turned_off();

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
