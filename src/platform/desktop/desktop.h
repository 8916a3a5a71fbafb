#pragma once
// What makes a window behave as a desktop application rather than a browser tab: a context menu
// without the browser's items, the page asked before its window closes, the keys people expect
// (zoom, find, close, quit, full screen), the clipboard for the application's own documents,
// spelling in the person's languages, the desktop's dark style, recent files, notifications,
// downloads, dropped files and file dialogs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "base/translate.h"
#include "platform/windows/window_state.h"
#include "platform/windows/window_table.h"

namespace shell::platform {

// What a window's desktop behaviour reaches of the application, and nothing more: the windows,
// the zoom the window-state file keeps for them, and whether the shell is ending. Each refers to
// the application's own, which outlives every window.
struct DesktopReach {
  WindowTable& windows;
  WindowState& state;
  const bool& ending;
};

// What the desktop gives the whole program, as it starts: the catalogue of its texts, and the
// desktop's style. Before any window.
void start_desktop(GApplication* app);

// Everything of the above for one window. Called for every window, the pages' own pop-ups
// included.
void add_desktop_behaviour(DesktopReach reach, GtkWindow* window, WebKitWebView* view, const std::string& label);

// Before the window's end takes its view: what the parts above hold of the view (the find bar,
// the close guard's question and its wait) lets go of it. Called as the window's destruction
// begins, while the view is whole.
void let_go_of_view(WebKitWebView* view);
void let_go_of_find_bar(WebKitWebView* view);
void let_go_of_close_guard(WebKitWebView* view);

// The smallest inner size of a window, as asked where the monitor's work area has room for it.
void set_minimum_size(GtkWindow* window, GtkWidget* view, int width, int height);

// Gives the view a find bar of the shell's own, hidden until asked for; returns what the window
// holds (the view itself).
GtkWidget* with_find_bar(WebKitWebView* view);
// Shows the view's find bar with the focus in it.
void open_find_bar(WebKitWebView* view);
// Hides it, if it is shown: whether it was.
bool close_find_bar(WebKitWebView* view);

// The engine's context menu without what loses work or makes no sense in an application.
void connect_context_menu(WindowTable& pages, WebKitWebView* view);
// Clipboard reads for the application's own documents only.
void connect_clipboard(WindowTable& pages, WebKitWebView* view);
// Closing the window asks the page first (its beforeunload), with a leave-page dialog.
void connect_close_guard(DesktopReach reach, GtkWindow* window, WebKitWebView* view);
// Zoom, find, close, quit and full screen, for keys and wheel turns the page left alone.
void connect_keys(DesktopReach reach, GtkWindow* window, WebKitWebView* view, const std::string& label);
// Whether this run has the engine's inspector (TESSARIN_DESKTOP_INSPECTOR=1); windows.cpp.
bool inspector_wanted();
// Writes the view's console messages to standard error, one line each; console.cpp.
void connect_console(WebKitWebView* view, const std::string& label);

// Spell checking in the languages of the person's locale, once per context.
void enable_spelling(WebKitWebContext* context);
// The desktop's colour scheme from the settings portal, asked without waiting for it, and
// followed as it changes.
void follow_desktop_appearance(GDBusConnection* bus);
// Adds local files to the desktop's recent files, opened again by this program.
void add_recent_files(const std::vector<std::string>& paths);

// Files dropped on a window: what a drag carries, the page's word that it left a drop alone,
// and the navigation the engine would make to a dropped file. See drops.cpp.
void connect_drops(WindowTable& pages, WebKitWebView* view, const std::string& label);

// Notifications: the own origin may show them, from the context's first need of the permission
// on; a window's notifications bring it forward when activated. See notifications.cpp.
void allow_own_notifications(WindowTable& pages, WebKitWebContext* context);
void connect_notifications(WindowTable& pages, WebKitWebView* view, const std::string& label);

// Downloads ask where to save, in a dialog modal to the window that started them.
void connect_downloads(WindowTable& pages, WebKitWebContext* context);

// A native file chooser for the request, modal to `parent`, not yet shown.
GtkFileChooserNative* new_file_chooser(GtkWindow* parent, const FileDialogRequest& request);

}  // namespace shell::platform
