#pragma once
// The window-state facility: size, position, maximized, visible, decorations and fullscreen of
// the windows it keeps, in the window-state file (its format: windows/window_store.h). Restored
// when such a window is built, written when the shell ends and whenever the shell asks.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "windows/window_store.h"

namespace shell::platform {

class WindowState {
 public:
  WindowState() = default;
  ~WindowState();
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  // Reads the file; without one, the state lasts for this run only.
  void open(std::optional<std::string> path);
  // Whether the file holds an entry for the label; any thread.
  bool has(std::string_view label) const;

  // Main thread only.
  // Gives a window that is being built the size, place and modes saved for its label.
  void restore(GtkWindow* window, std::string_view label) const;
  // Keeps the window's state from now on: its modes as they change, everything as it closes.
  void track(const std::string& label, GtkWindow* window);
  // Takes in the window's state as it is now.
  void capture(const std::string& label, GtkWindow* window);
  // The page zoom saved for the label, when it is not 1.
  std::optional<double> zoom(std::string_view label) const;
  // Keeps the window's page zoom (written with the rest).
  void set_zoom(const std::string& label, double zoom);
  // One write about 700 ms after the last call of a burst (of moves and resizes), on a worker.
  void write_soon();

  // Writes the file now; any thread. Failures are ignored.
  void write();

 private:
  WindowStateStore m_store;
  guint m_pending_write = 0;
};

}  // namespace shell::platform
