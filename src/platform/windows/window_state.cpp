#include "platform/windows/window_state.h"

#include <algorithm>
#include <cstdint>

#include "base/gobject.h"
#include "platform/windows/display.h"

namespace shell::platform {
namespace {

struct Tracked {
  WindowState* state;
  std::string label;
  GtkWindow* window;
};

gboolean on_state_event(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  t->state->capture(t->label, t->window);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  t->state->capture(t->label, t->window);
  return FALSE;
}

}  // namespace

WindowState::~WindowState() {
  if (m_pending_write) g_source_remove(m_pending_write);
}

void WindowState::open(std::optional<std::string> path) { m_store.open(std::move(path)); }

bool WindowState::has(std::string_view label) const { return m_store.contains(label); }

void WindowState::restore(GtkWindow* window, std::string_view label) const {
  const SavedWindow s = m_store.get(label).value_or(SavedWindow{});
  if (s.width > 0 && s.height > 0) gtk_window_set_default_size(window, s.width, s.height);
  if (s.has_position && window_positions_known()) {
    // Only where some monitor still shows a part of the window; otherwise the window manager
    // places it. Both are in the desktop's logical pixels, as GTK gave the saved place.
    const auto overlaps = [](std::int64_t at, std::int64_t size, std::int64_t from, std::int64_t length) {
      return at < from + length && at + std::max<std::int64_t>(size, 1) > from;
    };
    for (const Rect& m : logical_monitors()) {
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

void WindowState::capture(const std::string& label, GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  m_store.update(label, [&](SavedWindow& s) {
    s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    s.visible = gtk_widget_get_visible(widget);
    s.decorated = gtk_window_get_decorated(window);
    if (!s.maximized && !s.fullscreen) {
      // Only the normal placement is kept, so that un-maximizing later gives it back. Where the
      // display keeps positions to itself, the one saved before (on X11) stays for the next
      // start there.
      gtk_window_get_size(window, &s.width, &s.height);
      if (window_positions_known()) {
        gtk_window_get_position(window, &s.x, &s.y);
        s.has_position = true;
      }
    } else if (s.width <= 0 || s.height <= 0) {
      // Maximized from the start: its normal size is the one it was built with.
      gtk_window_get_default_size(window, &s.width, &s.height);
    }
  });
}

std::optional<double> WindowState::zoom(std::string_view label) const {
  const auto saved = m_store.get(label);
  if (!saved || saved->zoom == 1.0) return std::nullopt;
  return saved->zoom;
}

void WindowState::set_zoom(const std::string& label, double zoom) {
  m_store.update(label, [&](SavedWindow& s) { s.zoom = std::clamp(zoom, kMinZoom, kMaxZoom); });
}

void WindowState::track(const std::string& label, GtkWindow* window) {
  auto* tracked = new Tracked{this, label, window};
  auto free_tracked = [](gpointer p, GClosure*) { delete static_cast<Tracked*>(p); };
  g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_state_event), tracked, free_tracked,
                        GConnectFlags(0));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), tracked);
}

void WindowState::write() {
  // Failures are ignored: there is nobody to tell.
  (void)m_store.save();
}

// The write waits for the disk, the windows should not: it runs on a GLib worker thread.
void WindowState::write_soon() {
  if (m_pending_write) g_source_remove(m_pending_write);
  m_pending_write = g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<WindowState*>(data);
        state->m_pending_write = 0;
        const auto task = GRef<GTask>::adopt(g_task_new(nullptr, nullptr, nullptr, nullptr));
        g_task_set_task_data(task.get(), state, nullptr);
        g_task_run_in_thread(task.get(), [](GTask*, gpointer, gpointer state, GCancellable*) {
          static_cast<WindowState*>(state)->write();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace shell::platform
