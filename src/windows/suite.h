#pragma once
// The suite edition's window state: the hub, the application windows it opens and where each
// application's window was last placed (kept across runs in places.json).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host.h"
#include "base/json.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "windows/window_store.h"

namespace shell {

class Grants;
class Site;

// Whether a person could reach a window placed there: it overlaps some monitor by at least 64
// pixels across and 32 down.
bool place_is_visible(const Place& place, const std::vector<Rect>& monitors);

// An application window as the suite asks for it; the window recipe supplies everything else.
struct AppWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 1440, height = 900;               // inner size, logical pixels
  std::optional<std::pair<int, int>> position;  // outer position; nothing leaves it to the system
  bool maximized = true;
};

// Builds a window with the window recipe; its events go to `on_event` on the main thread.
using AppWindowBuilder = std::function<Result<>(const AppWindowSpec& spec, std::function<void(WindowEvent)> on_event)>;

// The argument of qs_windows_open.
struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
};

class Suite {
 public:
  // Loads places.json when there is a path for it.
  Suite(std::string root, bool suite, std::optional<std::string> places_path);

  const std::string& root() const { return m_root; }
  bool is_suite() const { return m_suite; }
  void set_window_builder(AppWindowBuilder builder) { m_builder = std::move(builder); }

  // "main" is the hub ("orrery"); "app-<id>-<n>" an application window; anything else nothing.
  static std::optional<std::string> app_of_label(std::string_view label);
  // 1 to 32 lower-case ASCII letters and digits.
  static bool is_app_id(std::string_view id);

  // The window commands; main thread. `caller` is the calling window's label.
  Result<std::string> open(std::string_view caller, const OpenArgs& args, Grants& grants, const Site& site,
                           WindowOps& windows);
  Json list(WindowOps& windows) const;
  Result<> focus(WindowOps& windows, std::string_view label) const;

  // The window's place now; nothing when its position or size cannot be read.
  static std::optional<Place> place_of(WindowOps& windows, std::string_view label);
  // Stores the place; places.json is written soon after, on a thread of its own, so that no
  // window waits for the disk (failures ignored). Places remembered while a write waits go into
  // that write.
  void remember_place(const std::string& app, const Place& place);
  // Writes places.json now, with every place remembered so far: for the end of the program,
  // which does not wait for the writes that remember_place started.
  void save_places();
  std::optional<Place> place(const std::string& app) const;

  // Takes the paths queued for a window at its opening; empty when there are none.
  std::vector<std::string> take_pending(const std::string& label);

  // The handler every application window gets.
  void on_window_event(const std::string& app, const std::string& label, WindowEvent event, WindowOps& windows);

 private:
  std::string m_root;
  bool m_suite;
  AppWindowBuilder m_builder;
  std::atomic<std::uint32_t> m_counter{1};
  std::mutex m_pending_mutex;
  std::map<std::string, std::vector<std::string>> m_pending;
  PlacesStore m_places;
  std::atomic<bool> m_save_queued{false};
  WorkerPool m_saver{1};  // one thread, so that writes of places.json follow each other
};

// The script that tells the hub page about a window: `type` is "opened", "closed" or "focus".
std::string windows_event_script(std::string_view label, std::string_view type);

// Checks a qs_windows_open search text: empty, or "?" then at most 511 more printable ASCII
// characters other than "#" and the backslash.
bool is_valid_search(std::string_view search);

}  // namespace shell
