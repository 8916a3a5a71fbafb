#include "platform/engine/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gio/gio.h>
#include <glib.h>

#include "base/gobject.h"

extern char** environ;

namespace shell::platform {
namespace {

// Where the engine looks for them: fixed paths, chosen when it was built.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";

// The longest path a socket may have (sun_path, less its closing zero).
constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
// What the engine adds to the runtime folder for its bus proxies' sockets
// ("webkitgtk/bus-proxy-XXXXXX", "webkitgtk/a11y-proxy-XXXXXX").
constexpr std::size_t kEngineSocketTail = sizeof("/webkitgtk/a11y-proxy-XXXXXX") - 1;

// The runtime folder as GLib and the engine read it: XDG_RUNTIME_DIR, else the cache folder.
std::optional<std::string> unfit_runtime_dir() {
  const std::string dir = g_get_user_runtime_dir();
  if (dir.size() + kEngineSocketTail <= kSocketPathMax) return std::nullopt;
  return "the runtime folder's path (XDG_RUNTIME_DIR, " + dir + ") is too long for the engine's bus sockets";
}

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

bool PersonEnvironment::replace(const char* name, const std::string& value) {
  const char* was = std::getenv(name);
  Replaced entry{name, was ? std::optional<std::string>(was) : std::nullopt};
  if (::setenv(name, value.c_str(), 1) != 0) return false;
  replaced.push_back(std::move(entry));
  return true;
}

std::optional<std::string> own_runtime_dir(const std::string& tmp, std::string_view app_id) {
  if (tmp.empty() || tmp[0] != '/' || app_id.empty()) return std::nullopt;
  const std::string prefix = tmp + "/" + std::string(app_id) + "-";
  const std::string fixed = prefix + std::to_string(::getuid());
  if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
    // The temporary folder is everyone's: what is found under the name counts only if it is
    // this user's private folder. Its sticky bit keeps others from replacing it afterwards.
    struct stat st {};
    if (::lstat(fixed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      return fixed;
    }
  }
  std::string made = prefix + "XXXXXX";
  if (g_mkdtemp_full(made.data(), 0700)) return made;
  return std::nullopt;
}

PersonEnvironment prepare_engine_environment(std::string_view app_id) {
  PersonEnvironment env;
  if (app_id.empty()) return env;
  const char* set = std::getenv("XDG_CACHE_HOME");
  // As GLib reads it: an absolute XDG_CACHE_HOME, else ~/.cache.
  std::string base;
  if (set && set[0] == '/') base = set;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = std::string(home) + "/.cache";
  if (!base.empty()) {
    const std::string own = base + "/" + std::string(app_id);
    if (g_mkdir_with_parents(own.c_str(), 0700) == 0) env.replace("XDG_CACHE_HOME", own);
  }
  // As GLib reads it: XDG_RUNTIME_DIR when it is set and not empty. One that is set but too
  // long is left to the person (the display's and the sound server's sockets are found in it);
  // the sandbox then stays off with a notice (SandboxProbe).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) {
    const char* tmp = std::getenv("TMPDIR");
    if (const auto own = own_runtime_dir(tmp && tmp[0] == '/' ? tmp : "/tmp", app_id)) {
      env.replace("XDG_RUNTIME_DIR", *own);
    }
  }
  return env;
}

char** person_environment(const PersonEnvironment& env) {
  char** list = g_get_environ();
  // Latest first, so that a variable replaced twice gets its first value back.
  for (auto r = env.replaced.rbegin(); r != env.replaced.rend(); ++r) {
    list = r->value ? g_environ_setenv(list, r->name.c_str(), r->value->c_str(), TRUE)
                    : g_environ_unsetenv(list, r->name.c_str());
  }
  return list;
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
  if ((m_reason = unreachable_session_bus()) || (m_reason = unfit_runtime_dir())) {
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

namespace {

constexpr const char* kA11yAddressVariable = "WEBKIT_A11Y_BUS_ADDRESS";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr auto kProxyListensWithin = std::chrono::seconds(5);
constexpr auto kProxyEndsWithin = std::chrono::seconds(2);

// The accessibility bus's address, as a toolkit finds it: AT_SPI_BUS_ADDRESS, else the
// session's bus launcher. Nothing where there is none.
std::optional<std::string> accessibility_bus_address(GDBusConnection* session) {
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return set;
  if (!session) return std::nullopt;
  GError* raw = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw));
  const GErrorPtr error(raw);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return std::nullopt;
  return address;
}

// A descriptor moved to 10 or above, close-on-exec: clear of the ones a child is given.
int lift(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// Folders of earlier runs that ended without cleaning up (a crash, a kill): their socket is gone
// or no longer answers. Only this user's own folders are looked at.
void remove_stale_proxies(const std::string& runtime_dir, const std::string& prefix) {
  DIR* dir = ::opendir(runtime_dir.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string folder = runtime_dir + "/" + name;
    const std::string socket_path = folder + "/bus";
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (socket_path.size() > kSocketPathMax) continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, kSocketPathMax);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    const bool answers = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const int why = errno;
    ::close(probe);
    if (answers) continue;  // another run's
    // A proxy that ends removes its socket; one that was killed leaves it, refusing.
    if (why == ECONNREFUSED) ::unlink(socket_path.c_str());
    ::rmdir(folder.c_str());  // only where nothing else is in it
  }
  ::closedir(dir);
}

}  // namespace

AccessibilityProxy::~AccessibilityProxy() { stop(); }

void AccessibilityProxy::start(const std::string& runtime_dir, std::string_view app_id, GDBusConnection* session,
                               PersonEnvironment& env) {
  if (m_pid > 0 || runtime_dir.empty() || app_id.empty() || std::getenv(kA11yAddressVariable)) return;
  if (::access(kDBusProxy, X_OK) != 0) return;
  const auto bus = accessibility_bus_address(session);
  if (!bus) return;
  const std::string prefix = std::string(app_id) + "-a11y-";
  remove_stale_proxies(runtime_dir, prefix);
  std::string dir = runtime_dir + "/" + prefix + "XXXXXX";
  if ((dir + "/bus").size() > kSocketPathMax || !g_mkdtemp_full(dir.data(), 0700)) return;
  m_dir = dir;
  m_socket = dir + "/bus";

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return stop();
  m_sync = lift(ends[0]);
  const int proxy_end = lift(ends[1]);
  // The engine's rules (WebKit's XDGDBusProxy::accessibilityProxy), with the registry's
  // announcements of listeners named by their sender, and the names the engine has its web
  // processes take on the bus.
  const std::string own = "--own=" + std::string(app_id) + ".Sandboxed.*";
  const std::string announced = std::string("--broadcast=") + kRegistry + "=" + kRegistry;
  std::vector<std::string> args = {
      kDBusProxy,
      "--fd=3",
      *bus,
      m_socket,
      "--filter",
      "--sloppy-names",
      own,
      announced + ".EventListenerRegistered@/org/a11y/atspi/registry",
      announced + ".EventListenerDeregistered@/org/a11y/atspi/registry",
  };
  for (const char* call : {"org.a11y.atspi.Socket.Embed@/org/a11y/atspi/accessible/root",
                           "org.a11y.atspi.Socket.Unembed@/org/a11y/atspi/accessible/root",
                           "org.a11y.atspi.Registry.GetRegisteredEvents@/org/a11y/atspi/registry",
                           "org.a11y.atspi.DeviceEventController.GetKeystrokeListeners@/org/a11y/atspi/registry/"
                           "deviceeventcontroller",
                           "org.a11y.atspi.DeviceEventController.GetDeviceEventListeners@/org/a11y/atspi/registry/"
                           "deviceeventcontroller",
                           "org.a11y.atspi.DeviceEventController.NotifyListenersSync@/org/a11y/atspi/registry/"
                           "deviceeventcontroller",
                           "org.a11y.atspi.DeviceEventController.NotifyListenersAsync@/org/a11y/atspi/registry/"
                           "deviceeventcontroller"}) {
    args.push_back(std::string("--call=") + kRegistry + "=" + call);
  }
  if (const char* log = std::getenv("WEBKIT_ENABLE_A11Y_DBUS_PROXY_LOGGING"); log && std::string_view(log) == "1") {
    args.emplace_back("--log");
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // It gets its end of the pipe as descriptor 3 and nothing else of this process's; its
  // warnings go to the shell's standard error.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, proxy_end, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  const int err = posix_spawn(&m_pid, kDBusProxy, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(proxy_end);
  if (err != 0) {
    m_pid = -1;
    return stop();
  }
  // Reaped as soon as it ends, should the accessibility bus go away before the shell does.
  m_watch = g_child_watch_add(
      m_pid,
      [](GPid, gint, gpointer data) {
        auto* self = static_cast<AccessibilityProxy*>(data);
        self->m_watch = 0;
        self->m_pid = -1;  // reaped by GLib
      },
      this);
  m_pointed = env.replace(kA11yAddressVariable, "unix:path=" + m_socket);
  if (!m_pointed) stop();
}

std::optional<std::string> AccessibilityProxy::ready() {
  if (m_listening) return m_dir;
  if (m_sync < 0) return std::nullopt;
  pollfd wait{m_sync, POLLIN, 0};
  const int timeout = static_cast<int>(std::chrono::milliseconds(kProxyListensWithin).count());
  int polled;
  do {
    polled = ::poll(&wait, 1, timeout);
  } while (polled < 0 && errno == EINTR);
  char byte = 0;
  if (polled == 1 && ::read(m_sync, &byte, 1) == 1) {
    m_listening = true;
    return m_dir;
  }
  std::fprintf(stderr,
               "Tessarin desktop shell: the accessibility bus's proxy did not start; screen readers started later "
               "will not hear the pages\n");
  cancel();
  return std::nullopt;
}

void AccessibilityProxy::cancel() {
  stop();
  // Before any web process: the engine has not read it yet.
  if (std::exchange(m_pointed, false)) ::unsetenv(kA11yAddressVariable);
}

void AccessibilityProxy::stop() {
  if (m_sync >= 0) ::close(std::exchange(m_sync, -1));  // the proxy ends on its own now
  if (m_watch) g_source_remove(std::exchange(m_watch, 0));
  if (m_pid > 0) {
    const pid_t pid = std::exchange(m_pid, -1);
    const auto deadline = std::chrono::steady_clock::now() + kProxyEndsWithin;
    pid_t waited;
    while ((waited = ::waitpid(pid, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  m_listening = false;
  if (!m_socket.empty()) ::unlink(std::exchange(m_socket, {}).c_str());
  if (!m_dir.empty()) ::rmdir(std::exchange(m_dir, {}).c_str());
}

}  // namespace shell::platform
