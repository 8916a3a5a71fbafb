#pragma once
// What the modules need from the desktop: window operations, native dialogs, the default URL
// handler and the main thread. The GTK implementation lives in platform/; tests use fakes.

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace shell {

class WorkerPool;

// The label of the main window, which in the suite edition is the hub.
inline constexpr std::string_view kMainWindow = "main";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request of the private URL scheme, as the content handler sees it.
struct SchemeRequest {
  std::string method;
  std::string path;                                    // the URI's path as it came, still percent-encoded; no query
  std::optional<std::string> range = std::nullopt;     // the Range header, when the request has one
  std::optional<std::string> if_range = std::nullopt;  // the If-Range header, likewise
};

// A body streamed from an open file: `length` bytes from `offset`. The stream fails, rather than
// mixing two versions of the file, when the file no longer has the stamp it had when opened.
struct FileBody {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FileStamp stamp;
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers;  // in the order they are added, Content-Type among them when set
  std::string body;
  std::optional<FileBody> file = std::nullopt;  // when set, the body comes from here and `body` is empty
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether enough of an area shows on some monitor for a person to reach it: 64 pixels across
// and 32 down. Wide arithmetic, so that remembered or asked-for sizes cannot overflow it.
inline bool shows_enough(long long x, long long y, long long width, long long height,
                         const std::vector<Rect>& monitors) {
  for (const Rect& m : monitors) {
    const long long across = std::min<long long>(x + width, m.x + m.width) - std::max<long long>(x, m.x);
    const long long down = std::min<long long>(y + height, m.y + m.height) - std::max<long long>(y, m.y);
    if (across >= 64 && down >= 32) return true;
  }
  return false;
}

// Where a window is: its outer position (frame included) and inner size, both in logical pixels
// (physical pixels divided by the scale factor), the coordinates a window is built and moved in.
struct WindowGeometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;  // false when it cannot be read
  int scale = 1;
};

// What happens to a window, as a handler given when it was built hears it (main thread). After
// Destroyed the label names no window.
enum class WindowEvent { MovedOrResized, CloseRequested, Destroyed, FocusGained };

// Window operations by label. Every call belongs on the main thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool exists(std::string_view label) = 0;
  // Nothing when the window is unknown.
  virtual std::optional<bool> is_fullscreen(std::string_view label) = 0;
  virtual Result<> set_fullscreen(std::string_view label, bool on) = 0;
  // Closes the window as if the person had closed it.
  virtual Result<> close(std::string_view label) = 0;
  // Restores the window when minimised, then gives it the input focus.
  virtual Result<> present(std::string_view label) = 0;
  // Runs a script in the window's page while it shows one of the application's own documents
  // (a window that went elsewhere, or a pop-up, hears nothing); the result is not waited for.
  virtual Result<> eval(std::string_view label, std::string script) = 0;

  // What the account's broadcasts and the suite's window commands read. Nothing when the window
  // is unknown or the value cannot be read; a desktop without these answers nothing.
  // The labels of every open window, pop-ups included.
  virtual std::vector<std::string> labels() { return {}; }
  virtual std::optional<std::string> title(std::string_view) { return std::nullopt; }
  virtual std::optional<bool> is_focused(std::string_view) { return std::nullopt; }
  virtual std::optional<WindowGeometry> geometry(std::string_view) { return std::nullopt; }
  // The monitors' areas in logical pixels.
  virtual std::vector<Rect> monitors() { return {}; }
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogRequest {
  enum class Kind { OpenFile, OpenFiles, OpenFolder, Save };
  Kind kind = Kind::OpenFile;
  std::string parent;  // label of the window the dialog is modal to
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> folder;         // starting folder
  std::optional<std::string> proposed_name;  // save dialogs
};

// Native file dialogs. `choose` blocks its thread until the person answers and must not be
// called on the main thread. Paths come back as the file system gives them (bytes).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Nothing when the person cancelled.
  virtual Result<std::optional<std::vector<std::string>>> choose(const FileDialogRequest& request) = 0;
};

// Whom a navigation or a new window is for: the person, when the engine saw a click, a key or
// another gesture of theirs lead to it; else the page alone (a frame's load, a script, a timer).
enum class Gesture { Person, PageAlone };

// Hands a URL to the desktop's default handler (browser, mail program...).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void open(std::string_view uri) = 0;
  // The same, waiting for the outcome: success, or the desktop's description of why the URL
  // could not be opened. Never on the main thread.
  virtual Result<> open_checked(std::string_view uri) = 0;
};

// Native message dialogs that belong to no window (information kind).
class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // A message with the single OK button; returns without waiting for it to be closed.
  virtual void inform(const std::string& title, const std::string& message) = 0;
  // A message with an accept and a cancel button. Blocks its thread until the person answers,
  // so it must not be called on the main thread. True only for the accept button.
  virtual Result<bool> ask(const std::string& title, const std::string& message, const std::string& accept,
                           const std::string& cancel) = 0;
};

// Ends this run of the shell and starts `program` in its place, with the arguments this run was
// started with. The new start is not handed over to this one as a later launch would be.
// Returns only when it failed, with nothing ended.
class Relauncher {
 public:
  virtual ~Relauncher() = default;
  virtual Error relaunch(const std::string& program) = 0;
};

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual bool is_current() const = 0;
};

struct Host {
  MainThread& main;
  WorkerPool& workers;
  // Commands that wait on the web service have bounded shares of their own, so that a service
  // that hangs holds up no file or update command: the pages' cloud requests one, the account's
  // sign-in, sign-out and status (which may look the user up) another, so that neither can keep
  // the other waiting.
  WorkerPool& network;
  WorkerPool& account_calls;
  WindowOps& windows;
  Dialogs& dialogs;
  Opener& opener;
  // Facilities only the update check uses; absent where nothing needs them.
  MessageDialogs* messages = nullptr;
  Relauncher* relauncher = nullptr;
};

}  // namespace shell
