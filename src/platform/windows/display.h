#pragma once
// What the display shows: its monitors, and whether windows' positions are known on it.

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "base/host.h"

namespace shell::platform {

// Whether the display tells and obeys window positions. Wayland does neither: there the
// compositor places every window, and the shell keeps only sizes and modes.
bool window_positions_known();

// The monitors in the desktop's logical pixels, where GTK places windows.
std::vector<Rect> logical_monitors();

// The monitors in device pixels, as pages measure them; with the one showing `main` (when
// there is such a window) and the primary one.
std::vector<Rect> device_monitors(GtkWindow* main, std::optional<Rect>* main_monitor, std::optional<Rect>* primary);

}  // namespace shell::platform
