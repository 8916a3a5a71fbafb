// The keys a desktop application answers: Ctrl+plus (or Ctrl+=), Ctrl+minus and Ctrl+0 zoom the
// page, as Ctrl with the wheel does; Ctrl+Z undoes the last edit in the page, Ctrl+Shift+Z and
// Ctrl+Y redo it; Ctrl+F finds in the page; Ctrl+W closes the window and
// Ctrl+Q every window (so the shell ends as when the person closes them all); F11 toggles full
// screen. The page comes first: the shell sees a key or a wheel turn only after the engine gave it
// to the page and the page left it alone (no preventDefault on its keydown or wheel event), so an
// application with its own find or zoom keeps them. Each window keeps its zoom; the windows the
// window-state file keeps get theirs back in the next run.

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

// The zoom levels browsers step through.
constexpr std::array kZoomSteps{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

double next_zoom(double current, int direction) {
  if (direction > 0) {
    for (double z : kZoomSteps) {
      if (z > current + 0.001) return z;
    }
    return kZoomSteps.back();
  }
  for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
    if (*it < current - 0.001) return *it;
  }
  return kZoomSteps.front();
}

struct KeyTarget {
  DesktopReach reach;
  GtkWindow* window;
  WebKitWebView* view;
  std::string label;
};

void set_zoom(const KeyTarget& t, double zoom) {
  webkit_web_view_set_zoom_level(t.view, zoom);
  const Window* w = t.reach.windows.find(t.label);
  if (w && w->tracked) {
    t.reach.state.set_zoom(t.label, zoom);
    t.reach.state.write_soon();
  }
}

void zoom_by(const KeyTarget& t, int direction) {
  set_zoom(t, direction == 0 ? 1.0 : next_zoom(webkit_web_view_get_zoom_level(t.view), direction));
}

// Every window closes as if the person closed it, each asking its page first.
void close_all(WindowTable& windows) {
  windows.close_every([](Window& w) { gtk_window_close(w.window); });
}

// Connected after the window's own handler, which hands the key to the focused widget: this runs
// only for a key that neither the page (through the engine, which gives back what the page left
// alone) nor the find bar took.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto& t = *static_cast<KeyTarget*>(data);
  const guint state = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (state == 0) {
    if (key == GDK_KEY_F11) {
      set_fullscreen(t.window, !is_fullscreen(t.window).value_or(false));
      return TRUE;
    }
    if (key == GDK_KEY_Escape) return close_find_bar(t.view);
    return FALSE;
  }
  // Undo and redo, for the page's own fields only (the find bar's entry keeps its keys).
  const bool in_page = gtk_window_get_focus(t.window) == GTK_WIDGET(t.view);
  if (in_page && key == GDK_KEY_z && (state == GDK_CONTROL_MASK || state == (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) {
    webkit_web_view_execute_editing_command(
        t.view, state == GDK_CONTROL_MASK ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO);
    return TRUE;
  }
  if (in_page && key == GDK_KEY_y && state == GDK_CONTROL_MASK) {
    webkit_web_view_execute_editing_command(t.view, WEBKIT_EDITING_COMMAND_REDO);
    return TRUE;
  }
  // Ctrl+plus is Ctrl+Shift+= on many layouts.
  if ((state & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK) {
    switch (key) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add: zoom_by(t, 1); return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract: zoom_by(t, -1); return TRUE;
      default: break;
    }
  }
  if (state != GDK_CONTROL_MASK) return FALSE;
  switch (key) {
    case GDK_KEY_0:
    case GDK_KEY_KP_0: zoom_by(t, 0); return TRUE;
    case GDK_KEY_f: open_find_bar(t.view); return TRUE;
    case GDK_KEY_w: gtk_window_close(t.window); return TRUE;
    case GDK_KEY_q: close_all(t.reach.windows); return TRUE;
    default: return FALSE;
  }
}

// Ctrl with the wheel, connected after the engine's own handler: it gets here only when the page
// did not take the wheel turn.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  const auto& t = *static_cast<KeyTarget*>(data);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  int direction = 0;
  if (event->direction == GDK_SCROLL_UP) direction = 1;
  else if (event->direction == GDK_SCROLL_DOWN) direction = -1;
  else if (event->direction == GDK_SCROLL_SMOOTH && std::abs(event->delta_y) > 0.01)
    direction = event->delta_y < 0 ? 1 : -1;
  if (direction != 0) zoom_by(t, direction);
  return TRUE;
}

}  // namespace

void connect_keys(DesktopReach reach, GtkWindow* window, WebKitWebView* view, const std::string& label) {
  auto free_target = [](gpointer p, GClosure*) { delete static_cast<KeyTarget*>(p); };
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(on_key), new KeyTarget{reach, window, view, label},
                        free_target, G_CONNECT_AFTER);
  g_signal_connect_data(view, "scroll-event", G_CALLBACK(on_scroll), new KeyTarget{reach, window, view, label},
                        free_target, G_CONNECT_AFTER);
  if (const auto zoom = reach.state.zoom(label)) webkit_web_view_set_zoom_level(view, *zoom);
}

}  // namespace shell::platform
