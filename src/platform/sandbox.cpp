#include "platform/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <glib.h>

extern char** environ;

namespace shell::platform {
namespace {

// Where the engine looks for them: fixed paths, chosen when it was built.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";

// The engine gives sandboxed web processes the session bus through a proxy that bubblewrap
// starts with the bus's socket mounted: an address naming a socket that is not there stops the
// proxy, and the engine with it.
std::optional<std::string> unreachable_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  std::string_view rest(address);
  std::optional<std::string> missing;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    constexpr std::string_view kPath = "unix:path=";
    if (!entry.starts_with(kPath)) return std::nullopt;  // a form the engine handles otherwise
    const std::string path(entry.substr(kPath.size(), entry.find(',') - kPath.size()));
    if (::access(path.c_str(), F_OK) == 0) return std::nullopt;
    missing = path;
  }
  if (!missing) return std::nullopt;
  return "the session bus's socket " + *missing + " is not there";
}

}  // namespace

bool sandbox_turned_off() { return std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") != nullptr; }

PersonCache keep_engine_cache_apart(std::string_view app_id) {
  PersonCache found;
  const char* set = std::getenv("XDG_CACHE_HOME");
  if (set) found.value = set;
  // As GLib reads it: an absolute XDG_CACHE_HOME, else ~/.cache.
  std::string base;
  if (set && set[0] == '/') base = set;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = std::string(home) + "/.cache";
  if (base.empty() || app_id.empty()) return found;
  const std::string own = base + "/" + std::string(app_id);
  if (g_mkdir_with_parents(own.c_str(), 0700) != 0) return found;
  found.moved = ::setenv("XDG_CACHE_HOME", own.c_str(), 1) == 0;
  return found;
}

char** person_environment(const PersonCache& cache) {
  char** env = g_get_environ();
  if (!cache.moved) return env;
  return cache.value ? g_environ_setenv(env, "XDG_CACHE_HOME", cache.value->c_str(), TRUE)
                     : g_environ_unsetenv(env, "XDG_CACHE_HOME");
}

SandboxProbe::~SandboxProbe() {
  if (m_trial > 0) (void)::waitpid(m_trial, nullptr, 0);
}

void SandboxProbe::start() {
  if (m_started) return;
  m_started = true;
  for (const char* program : {kBubblewrap, kDBusProxy}) {
    if (::access(program, X_OK) != 0) {
      m_reason = std::string(program) + " is not installed";
      m_decided = true;
      return;
    }
  }
  if ((m_reason = unreachable_session_bus())) {
    m_decided = true;
    return;
  }
  // The namespaces a web process gets: its own mounts (of a read-only root here), process ids,
  // host name and IPC. Whatever forbids them forbids the engine's sandbox too.
  const char* argv[] = {kBubblewrap,     "--ro-bind",         "/",         "/",    "--unshare-pid", "--unshare-uts",
                        "--unshare-ipc", "--die-with-parent", "/bin/true", nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const int err = posix_spawn(&m_trial, kBubblewrap, &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (err != 0) {
    m_trial = -1;
    m_reason = std::string(kBubblewrap) + " could not be started";
    m_decided = true;
  }
}

std::optional<std::string> SandboxProbe::unavailable() {
  start();
  if (m_decided) return m_reason;
  m_decided = true;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(m_trial, &status, 0);
  } while (waited < 0 && errno == EINTR);
  m_trial = -1;
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m_reason = "bubblewrap cannot make the namespaces it needs here (user namespaces may be turned off)";
  }
  return m_reason;
}

}  // namespace shell::platform
