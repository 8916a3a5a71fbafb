/*
 * Looks through the AT-SPI accessibility tree of one process, either to list what it shows or to
 * activate one element. walk_process finds the process's entries under the desktop, and walk goes
 * down from there, parents before children, calling a visitor that can end the search. Visitors
 * are plain function pointers, so their state travels through the `data` pointer.
 */
#include "accessible.h"

#include <atspi/atspi.h>

namespace e2e {
namespace {

// Bounds the recursion: the application is at depth 0, and nodes below depth 40 are not visited.
constexpr int kDeepest = 40;

// Called for each accessible with what it is; true stops the walk.
using Visit = bool (*)(AtspiAccessible*, const Accessible&, void*);

// True means the visitor asked to stop, and is passed up through all levels; false means this
// subtree is done or was skipped. The node stays the caller's to release.
bool walk(AtspiAccessible* node, pid_t pid, int depth, Visit visit, void* data) {
  if (depth > kDeepest) return false;
  GError* error = nullptr;
  if (atspi_accessible_get_process_id(node, &error) != static_cast<guint>(pid)) {
    g_clear_error(&error);
    return false;
  }
  Accessible a;
  gchar* role = atspi_accessible_get_role_name(node, nullptr);
  gchar* name = atspi_accessible_get_name(node, nullptr);
  a.role = role ? role : "";
  a.name = name ? name : "";
  g_free(role);
  g_free(name);
  if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
    a.sensitive = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
    a.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
  }
  if (visit(node, a, data)) return true;
  // The element itself has been visited by now; its contents are left out.
  if (a.role == "document web" || a.role == "embedded") return false;
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    const bool stop = walk(child, pid, depth + 1, visit, data);
    // Released before the stop test, so that an early return does not leak the child.
    g_object_unref(child);
    if (stop) return true;
  }
  return false;
}

void walk_process(pid_t pid, Visit visit, void* data) {
  // Initialised once, at the first call, and the result is kept: after a failure later calls find
  // nothing. atspi_init gives 1 when it was already initialised, hence the test for 0 or more.
  static const bool ready = atspi_init() >= 0;
  if (!ready) return;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  bool stop = false;
  for (gint i = 0; i < apps && !stop; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    // A process may have several entries here; they are walked in turn until a visitor stops.
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) stop = walk(app, pid, 0, visit, data);
    g_object_unref(app);
  }
  g_object_unref(desktop);
}

}  // namespace

std::vector<Accessible> accessibles_of(pid_t pid) {
  std::vector<Accessible> out;
  walk_process(
      pid,
      [](AtspiAccessible*, const Accessible& a, void* data) {
        static_cast<std::vector<Accessible>*>(data)->push_back(a);
        return false;
      },
      &out);
  return out;
}

// Acts on the first match that is showing; hidden elements of the same role and name are passed
// over.
bool activate(pid_t pid, const std::string& role, const std::string& name) {
  struct Wanted {
    const std::string& role;
    const std::string& name;
    bool done = false;
  } wanted{role, name};
  walk_process(
      pid,
      [](AtspiAccessible* node, const Accessible& a, void* data) {
        auto& w = *static_cast<Wanted*>(data);
        if (a.role != w.role || a.name != w.name || !a.showing) return false;
        if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
          // Index 0 is the element's first action.
          w.done = atspi_action_do_action(action, 0, nullptr);
          g_object_unref(action);
        }
        // The search ends at this match even when it has no action or the action failed; activate
        // then returns false.
        return true;
      },
      &wanted);
  return wanted.done;
}

}  // namespace e2e
