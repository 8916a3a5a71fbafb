/*
 * Opens application windows for the hub and follows them until they are destroyed. Suite::open
 * checks the request, queues its paths under a new label and calls the window builder, which must
 * have been set before; the window's events then come back through on_window_event. That handler
 * keeps the application's last place in m_places, has it written by the one-thread pool, and tells
 * the hub's page what happened. Queued paths wait in m_pending, under its own mutex, until
 * take_pending removes them.
 */
#include "windows/suite.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/command.h"
#include "base/text.h"
#include "files/grants.h"
#include "protocol/site.h"

namespace shell {
namespace {

constexpr std::string_view kHubApp = "orrery";
constexpr std::string_view kHub = kMainWindow;
constexpr int kMinWidth = 960, kMinHeight = 600;
// X11 refuses windows larger than this; a remembered size beyond it comes from a damaged file.
constexpr std::uint32_t kMaxSide = 32767;

// A negative size becomes 0; a plain cast would turn -1 into 4294967295.
std::uint32_t clamp_u32(long long v) {
  return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

bool place_is_visible(const Place& place, const std::vector<Rect>& monitors) {
  return shows_enough(place.x, place.y, place.w, place.h, monitors);
}

// The script tests for the function before calling it, so it does nothing in a page that has not
// defined it. Label and type travel as JSON, which takes care of quoting.
std::string windows_event_script(std::string_view label, std::string_view type) {
  Json event = Json::object();
  event["id"] = std::string(label);
  event["type"] = std::string(type);
  return "window.__qsDesktopWindows&&window.__qsDesktopWindows(" + to_json_text(event) + ")";
}

bool is_valid_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > 512 || search.front() != '?') return false;
  return std::all_of(search.begin(), search.end(), [](char c) {
    // The range leaves out the space (0x20), control characters, DEL (0x7F) and all non-ASCII
    // bytes. A "#" would start the URL's fragment and end the search early.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && c != '#' && c != '\\';
  });
}

Suite::Suite(std::string root, bool suite, std::optional<std::string> places_path)
    : m_root(std::move(root)), m_suite(suite), m_places(std::move(places_path)) {}

bool Suite::is_app_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// For "app-notes-12" the last dash is at 9, so the number is "12" and the application "notes", the
// 5 characters from 4 on.
std::optional<std::string> Suite::app_of_label(std::string_view label) {
  if (label == kHub) return std::string(kHubApp);
  if (!label.starts_with("app-")) return std::nullopt;
  const size_t dash = label.rfind('-');
  if (dash < 4) return std::nullopt;  // "app-7": no application id before the number
  const std::string_view number = label.substr(dash + 1);
  std::uint32_t n = 0;
  // from_chars stops at the first character that is no digit, so the end is compared too:
  // "app-notes-1x" is refused, as is a number beyond 32 bits.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::string(label.substr(4, dash - 4));
}

Result<std::string> Suite::open(std::string_view caller, const OpenArgs& args, Grants& grants, const Site& site,
                                WindowOps& windows) {
  // Every check comes before anything changes: a refused call takes no counter value, grants
  // nothing and opens nothing.
  SHELL_TRY(suite_gate(m_suite));
  if (caller != kHub) return fail(ErrorKind::NotAllowed, "only the hub opens windows");
  const std::string page = "apps/" + args.app + "/index.html";
  // The order matters: the id is checked before the site is asked, so no slash or dot from the
  // caller gets into the path. The hub's own application is refused, as it never opens as a second
  // window.
  if (!is_app_id(args.app) || args.app == kHubApp || !site.resolve("/" + page)) return fail("unknown app");
  if (!is_valid_search(args.search)) return fail("bad search");
  for (const std::string& p : args.paths) {
    if (!grants.allows(p)) return fail(ErrorKind::NotAllowed, p);
  }
  std::string url = SHELL_TRY(app_url(page + args.search));
  if (!m_builder) return fail("application windows cannot be built here");

  // One counter serves all applications, so labels run "app-notes-1", "app-mail-2". A number is
  // used up even when the build below fails.
  const std::uint32_t n = m_counter.fetch_add(1);
  const std::string label = "app-" + args.app + "-" + std::to_string(n);
  if (!args.paths.empty()) {
    for (const std::string& p : args.paths) {
      // A path the hub reaches through a granted folder stays reached through it: as a file grant
      // of its own it would be opened following its links, out of the folder.
      const auto reached = grants.reach(p);
      if (reached && !reached->folder) grants.grant_opened(p);
    }
    // Queued before the window is built, so that the paths are already there whenever take_pending
    // is first called for this label.
    std::lock_guard lock(m_pending_mutex);
    m_pending[label] = args.paths;
  }

  AppWindowSpec spec;
  spec.label = label;
  spec.url = std::move(url);
  spec.title = args.app;  // until the page's own title replaces it
  // A place that no present monitor shows, perhaps because one was unplugged, is ignored whole:
  // the window then gets the default size, maximized, where the system puts it. A usable place
  // still has its size limited, so a remembered width of 500 becomes 960.
  if (auto remembered = place(args.app); remembered && place_is_visible(*remembered, windows.monitors())) {
    spec.width = static_cast<int>(std::clamp<std::uint32_t>(remembered->w, kMinWidth, kMaxSide));
    spec.height = static_cast<int>(std::clamp<std::uint32_t>(remembered->h, kMinHeight, kMaxSide));
    spec.position = std::pair{remembered->x, remembered->y};
    spec.maximized = remembered->maximized;
  }
  // The handler holds copies of the application and label, but refers to this Suite and to
  // `windows`: both must outlive the window.
  auto built = m_builder(spec, [this, app = args.app, label, &windows](WindowEvent event) {
    on_window_event(app, label, event, windows);
  });
  if (!built) {
    // With no window, nobody would come for the paths, and the entry would stay in the map.
    take_pending(label);
    return std::move(built).take_error();
  }
  // The window is open by now, so a hub that cannot be told does not make the call fail.
  if (windows.exists(kHub)) (void)windows.eval(kHub, windows_event_script(label, "opened"));
  return label;
}

Json Suite::list(WindowOps& windows) const {
  std::vector<std::pair<std::string, std::string>> found;  // label, application
  for (std::string& label : windows.labels()) {
    if (auto app = app_of_label(label)) found.emplace_back(std::move(label), std::move(*app));
  }
  // The hub comes first, the others in text order of their labels, which puts "app-notes-10"
  // before "app-notes-2".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if ((a.first == kHub) != (b.first == kHub)) return a.first == kHub;
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [label, app] : found) {
    Json entry = Json::object();
    entry["id"] = label;
    entry["app"] = app;
    // A window whose title or focus cannot be read is still listed, with an empty title and as not
    // focused.
    entry["title"] = windows.title(label).value_or("");
    entry["focused"] = windows.is_focused(label).value_or(false);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<> Suite::focus(WindowOps& windows, std::string_view label) const { return windows.present(label); }

std::optional<Place> Suite::place_of(WindowOps& windows, std::string_view label) {
  const auto g = windows.geometry(label);
  if (!g) return std::nullopt;
  return Place{g->x, g->y, clamp_u32(g->width), clamp_u32(g->height), g->maximized};
}

void Suite::remember_place(const std::string& app, const Place& place) {
  m_places.put(app, place);
  // A write with fsync can take the disk's time, half a second on a busy machine: the main thread,
  // which closes this window and opens the next, does not wait for it.
  if (m_save_queued.exchange(true)) return;  // the write that waits takes this place too
  m_saver.spawn([this] {
    // Cleared before saving, not after: a place stored once save() has copied the records would
    // otherwise find the flag still set, queue nothing and miss the file.
    m_save_queued = false;  // places remembered from now on need another write
    (void)m_places.save();
  });
}

// Runs on the calling thread, and waits first for a write the pool has in progress, since the
// store saves one at a time.
void Suite::save_places() { (void)m_places.save(); }

std::optional<Place> Suite::place(const std::string& app) const { return m_places.get(app); }

// The entry is removed as it is handed over, so a second call for the same label gives nothing.
std::vector<std::string> Suite::take_pending(const std::string& label) {
  std::lock_guard lock(m_pending_mutex);
  auto it = m_pending.find(label);
  if (it == m_pending.end()) return {};
  std::vector<std::string> paths = std::move(it->second);
  m_pending.erase(it);
  return paths;
}

// Places are kept by application, not by window: when two windows of one application are open, the
// last to report its place wins.
void Suite::on_window_event(const std::string& app, const std::string& label, WindowEvent event, WindowOps& windows) {
  auto tell_hub = [&](std::string_view type) {
    if (windows.exists(kHub)) (void)windows.eval(kHub, windows_event_script(label, type));
  };
  switch (event) {
    case WindowEvent::MovedOrResized:
      // Memory only, since a single drag can send many of these events; the file is written on
      // close.
      if (auto p = place_of(windows, label)) m_places.put(app, *p);
      break;
    case WindowEvent::CloseRequested:
      if (auto p = place_of(windows, label)) remember_place(app, *p);
      break;
    case WindowEvent::Destroyed:
      // The geometry may no longer be readable here, so the last place in memory is stored again,
      // which queues a write even if no close request came before.
      if (auto p = place(app)) remember_place(app, *p);
      take_pending(label);
      tell_hub("closed");
      break;
    case WindowEvent::FocusGained: tell_hub("focus"); break;
  }
}

}  // namespace shell
