/*
 * Asks GDK's default display afresh on each call and keeps no state, so the answers follow
 * monitors as they come and go; with no display, both lists are empty.
 */
#include "platform/windows/display.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace shell::platform {

bool window_positions_known() {
#ifdef GDK_WINDOWING_WAYLAND
  // Tests the display in use at run time: a build with Wayland support still returns true on X11.
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return false;
#endif
  return true;
}

std::vector<Rect> logical_monitors() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    out.push_back(Rect{g.x, g.y, g.width, g.height});
  }
  return out;
}

std::vector<Rect> device_monitors(GtkWindow* main, std::optional<Rect>* main_monitor, std::optional<Rect>* primary) {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  auto rect_of = [](GdkMonitor* m) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    // The origin is scaled with the size: x 1920, width 1280 at factor 2 become 3840 and 2560.
    return Rect{g.x * s, g.y * s, g.width * s, g.height * s};
  };
  for (int i = 0; i < n; ++i) out.push_back(rect_of(gdk_display_get_monitor(display, i)));
  if (display) {
    if (GdkMonitor* p = gdk_display_get_primary_monitor(display)) *primary = rect_of(p);
    if (main) {
      // Null until the window is realized; `*main_monitor` then keeps what the caller put there.
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main))) {
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk)) *main_monitor = rect_of(m);
      }
    }
  }
  return out;
}

}  // namespace shell::platform
