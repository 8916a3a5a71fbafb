// The window-state facility: size, position, maximized, visible, decorations and fullscreen of
// the windows it keeps, in one JSON object keyed by window label. Restored when such a window is
// built, written when the shell ends and whenever the shell asks.

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "base/fd.h"
#include "base/json.h"
#include "base/write_atomic.h"
#include "platform/app_state.h"

namespace shell::platform {
namespace {

// Whatever an entry holds is used; what it lacks keeps its default (a size of 0 is no size).
SavedState parse_state(const Json& v) {
  SavedState s;
  if (!v.is_object()) return s;
  auto num = [&](const char* key, int& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return false;
    out = it->get<int>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it != v.end() && it->is_boolean()) out = it->get<bool>();
  };
  if (!num("width", s.width) || !num("height", s.height)) s.width = s.height = 0;
  s.has_position = num("x", s.x) && num("y", s.y);
  flag("maximized", s.maximized);
  flag("visible", s.visible);
  flag("decorated", s.decorated);
  flag("fullscreen", s.fullscreen);
  return s;
}

struct Tracked {
  Application::Impl* impl;
  Window* window;
};

gboolean on_state_event(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  t->impl->capture_window_state(*t->window);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  t->impl->capture_window_state(*t->window);
  return FALSE;
}

}  // namespace

void Application::Impl::load_window_state() {
  std::lock_guard lock(state_mutex);
  saved.clear();
  if (!state_file) return;
  const auto text = read_file(*state_file);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc || !doc->value.is_object()) return;
  for (const auto& [label, value] : doc->value.items()) saved[label] = parse_state(value);
}

bool Application::has_saved_state(std::string_view label) const {
  std::lock_guard lock(m_impl->state_mutex);
  return m_impl->saved.find(label) != m_impl->saved.end();
}

void Application::Impl::restore_window_state(GtkWindow* window, std::string_view label) {
  SavedState s;
  {
    std::lock_guard lock(state_mutex);
    s = saved.find(label)->second;
  }
  if (s.width > 0 && s.height > 0) gtk_window_set_default_size(window, s.width, s.height);
  if (s.has_position && window_positions_known()) {
    // Only where some monitor still shows a part of the window; otherwise the window manager
    // places it. Both are in the desktop's logical pixels, as GTK gave the saved place.
    const auto overlaps = [](std::int64_t at, std::int64_t size, std::int64_t from, std::int64_t length) {
      return at < from + length && at + std::max<std::int64_t>(size, 1) > from;
    };
    for (const Rect& m : self->monitors()) {
      if (overlaps(s.x, s.width, m.x, m.width) && overlaps(s.y, s.height, m.y, m.height)) {
        gtk_window_move(window, s.x, s.y);
        break;
      }
    }
  }
  gtk_window_set_decorated(window, s.decorated);
  if (s.maximized) gtk_window_maximize(window);
  if (s.fullscreen) gtk_window_fullscreen(window);
  // A window saved while hidden still comes back visible: a hidden main window could not be
  // reached again.
}

void Application::Impl::capture_window_state(Window& w) {
  if (!w.tracked) return;
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  std::lock_guard lock(state_mutex);
  SavedState& s = saved[w.label];
  s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(widget);
  s.decorated = gtk_window_get_decorated(w.window);
  if (!s.maximized && !s.fullscreen) {
    // Only the normal placement is kept, so that un-maximizing later gives it back. Where the
    // display keeps positions to itself, the one saved before (on X11) stays for the next start
    // there.
    gtk_window_get_size(w.window, &s.width, &s.height);
    if (window_positions_known()) {
      gtk_window_get_position(w.window, &s.x, &s.y);
      s.has_position = true;
    }
  } else if (s.width <= 0 || s.height <= 0) {
    // Maximized from the start: its normal size is the one it was built with.
    gtk_window_get_default_size(w.window, &s.width, &s.height);
  }
}

void Application::Impl::track_window_state(Window& w) {
  w.tracked = true;
  auto* tracked = new Tracked{this, &w};
  auto free_tracked = [](gpointer p, GClosure*) { delete static_cast<Tracked*>(p); };
  g_signal_connect_data(w.window, "window-state-event", G_CALLBACK(on_state_event), tracked, free_tracked,
                        GConnectFlags(0));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), tracked);
}

void Application::Impl::write_window_state() {
  std::lock_guard writing(state_write_mutex);
  std::string text;
  std::string path;
  {
    std::lock_guard lock(state_mutex);
    if (!state_file) return;
    path = *state_file;
    Json root = Json::object();
    for (const auto& [label, s] : saved) {
      // A window that was never placed (maximized from the start, or on Wayland) has no position
      // to give back: the window manager places it.
      Json entry = {{"width", s.width}, {"height", s.height}};
      if (s.has_position) {
        entry["x"] = s.x;
        entry["y"] = s.y;
      }
      entry["maximized"] = s.maximized;
      entry["visible"] = s.visible;
      entry["decorated"] = s.decorated;
      entry["fullscreen"] = s.fullscreen;
      root[label] = std::move(entry);
    }
    text = to_json_text(root);
  }
  // Failures are ignored. Written atomically, so a crash cannot leave half a file.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  (void)write_atomic(path, text);
}

// One write about 700 ms after the last move or resize of a burst, on a GLib worker thread: the
// write waits for the disk, the windows should not.
void Application::Impl::save_window_state_soon() {
  if (pending_save) g_source_remove(pending_save);
  pending_save = g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->pending_save = 0;
        const auto task = GRef<GTask>::adopt(g_task_new(nullptr, nullptr, nullptr, nullptr));
        g_task_set_task_data(task.get(), impl, nullptr);
        g_task_run_in_thread(task.get(), [](GTask*, gpointer, gpointer impl, GCancellable*) {
          static_cast<Impl*>(impl)->write_window_state();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace shell::platform
