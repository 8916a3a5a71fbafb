// Files dropped on a window from the file manager. The engine asks for a drag's data as soon as
// the drag enters a web view; the shell keeps the addresses a text/uri-list carries. Whether the
// page took the drop only the page knows: the web process extension tells the shell of a drop the
// page left alone (see webext/drop.js), and the local files of that drag then go to the policy's
// `files_dropped`. Where the engine would load a dropped file into the window instead (its
// default for a drop nobody took), the navigation is refused: a drop never shows a file's content.
// A drag that a page wrote grants nothing: one that began in this process, and one whose targets
// carry a web engine's mark of page content (web_page_mark), whatever program it came from.

#include <algorithm>
#include <cstdio>

#include "base/drag_data.h"
#include "base/transport.h"
#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

struct DropWatch {
  WindowTable* pages;
  std::string label;
};

// The local file a file: address names; nothing for any other address, and for one naming
// another host.
std::optional<std::string> local_path(const std::string& uri) {
  gchar* host = nullptr;
  const GCharPtr path(g_filename_from_uri(uri.c_str(), &host, nullptr));
  const GCharPtr host_owned(host);
  if (!path || (host && std::string_view(host) != "localhost")) return std::nullopt;
  return std::string(path.get());
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* watch = static_cast<DropWatch*>(user);
  Window* w = watch->pages->find(watch->label);
  if (!w) return;
  // The engine asks once for each kind of data the drag offers; a new drag starts afresh.
  if (w->drag.context.get() != context) {
    w->drag = DragOffer{GRef<GdkDragContext>::ref(context)};
    // GTK knows the source widget of a drag only when it started in this process, which for a
    // web view means a page started it and wrote whatever list of files it carries.
    w->drag.from_this_program = gtk_drag_get_source_widget(context) != nullptr;
    std::vector<std::string> targets;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      const GCharPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
      if (name) targets.emplace_back(name.get());
    }
    if (auto mark = web_page_mark(targets)) w->drag.web_page = std::string(*mark);
  }
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  // One address a line, as RFC 2483 writes the list (parse_uri_list). WebKitGTK joins the lines a
  // page wrote into one; that list names no file, and its drag is refused by its mark anyway.
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  w->drag.uris = bytes && length > 0 ? parse_uri_list({reinterpret_cast<const char*>(bytes), size_t(length)})
                                     : std::vector<std::string>{};
}

// The person let go over the window: GTK's own word, which no web process can give. Left to the
// engine's handler, which makes the drop of it.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* watch = static_cast<DropWatch*>(user);
  Window* w = watch->pages->find(watch->label);
  if (w && w->drag.context.get() == context) w->drag.dropped = true;
  return FALSE;
}

// The engine's own answer to a drop nobody took is to load the first dropped address into the
// window. Runs ahead of the window's navigation policy; refuses loads of the local files the
// window's latest drag carried, and leaves every other navigation to that policy.
gboolean on_drop_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer user) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* watch = static_cast<DropWatch*>(user);
  const Window* w = watch->pages->find(watch->label);
  if (!w || w->drag.uris.empty()) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Compared as local paths: the engine writes the address in a form of its own.
  const auto target = uri ? local_path(uri) : std::nullopt;
  if (!target) return FALSE;
  const bool dropped = std::any_of(w->drag.uris.begin(), w->drag.uris.end(),
                                   [&](const std::string& offered) { return local_path(offered) == target; });
  if (!dropped) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The extension's word that the page left a drop alone. Taken once per drag, only from a document
// of the application's own, and only once GTK has seen the drop itself: a web process cannot
// claim the files of a drag that merely passed over its window. A drag that began in one of the
// shell's own windows grants nothing: its file list is whatever a page wrote into it; nor does
// one that another program's web page wrote, which standard error tells of.
gboolean on_drop_message(WebKitWebView* view, WebKitUserMessage* message, gpointer user) {
  if (std::string_view(webkit_user_message_get_name(message)) != "dropped") return FALSE;
  auto* watch = static_cast<DropWatch*>(user);
  WindowTable* pages = watch->pages;
  Window* w = pages->find(watch->label);
  const gchar* shown = webkit_web_view_get_uri(view);
  if (!w || !w->drag.dropped || w->drag.handed_over || !shown || !is_own_document(shown, pages->command_origin)) {
    return TRUE;
  }
  w->drag.handed_over = true;
  if (w->drag.from_this_program) return TRUE;
  if (w->drag.web_page) {
    std::fprintf(stderr,
                 "Tessarin desktop shell: the dropped files are not opened: a web page in another program "
                 "wrote the drag (it carries %s)\n",
                 w->drag.web_page->c_str());
    return TRUE;
  }
  std::vector<std::string> paths;
  for (const std::string& uri : w->drag.uris) {
    if (auto path = local_path(uri)) paths.push_back(std::move(*path));
  }
  if (paths.empty() || !pages->policy.files_dropped) return TRUE;
  const auto files_dropped = pages->policy.files_dropped;  // the handler may reach the window table
  files_dropped(watch->label, paths);
  return TRUE;
}

void free_watch(gpointer data, GClosure*) { delete static_cast<DropWatch*>(data); }

}  // namespace

void connect_drops(WindowTable& pages, WebKitWebView* view, const std::string& label) {
  // Connected after the engine's own drag handlers, which ask for the data this one keeps.
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_drag_data_received), new DropWatch{&pages, label},
                        free_watch, GConnectFlags(0));
  // Ahead of the engine's handler, which ends the drag.
  g_signal_connect_data(view, "drag-drop", G_CALLBACK(on_drag_drop), new DropWatch{&pages, label}, free_watch,
                        GConnectFlags(0));
  // Ahead of the navigation policy and of the command transport, which would take any message.
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_drop_navigation), new DropWatch{&pages, label}, free_watch,
                        GConnectFlags(0));
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_drop_message), new DropWatch{&pages, label},
                        free_watch, GConnectFlags(0));
}

}  // namespace shell::platform
