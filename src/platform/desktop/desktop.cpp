// The desktop behaviour of every window, hooked up in one place (see desktop.h).

#include "platform/desktop/desktop.h"

#include <libintl.h>

#include <algorithm>
#include <filesystem>

#include "base/build_settings.h"

namespace shell::platform {

void start_desktop(GApplication* app) {
  // The catalogues lie in share/locale beside bin/, where the shell is installed and in a build
  // tree alike.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto locale = exe.parent_path().parent_path() / "share" / "locale";
    const std::string domain(build::text_domain);
    bindtextdomain(domain.c_str(), locale.c_str());
    bind_textdomain_codeset(domain.c_str(), "UTF-8");
  }
  follow_desktop_appearance(g_application_get_dbus_connection(app));
}

void let_go_of_view(WebKitWebView* view) {
  let_go_of_find_bar(view);
  let_go_of_close_guard(view);
}

void Application::set_display_name(const std::string& name) { g_set_application_name(name.c_str()); }

void set_minimum_size(GtkWindow* window, GtkWidget* view, int width, int height) {
  // At a large scale factor (GDK_SCALE=2 on a 1400x900 screen) an application's minimum size can
  // be larger than the screen, and the title bar's buttons end up out of reach. It never
  // exceeds the work area of the monitor the window opens on, with room for the frame.
  constexpr int kFrameWidth = 16, kFrameHeight = 48;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    width = std::min(width, std::max(1, area.width - kFrameWidth));
    height = std::min(height, std::max(1, area.height - kFrameHeight));
  }
  gtk_widget_set_size_request(view, width, height);
}

void add_desktop_behaviour(DesktopReach reach, GtkWindow* window, WebKitWebView* view, const std::string& label) {
  // Ahead of every other close handler of the window: a page that keeps its window keeps it
  // before anything is told it closed.
  connect_close_guard(reach, window, view);
  connect_context_menu(reach.windows, view);
  connect_clipboard(reach.windows, view);
  connect_keys(reach, window, view, label);
  if (inspector_wanted()) connect_console(view, label);
}

}  // namespace shell::platform
