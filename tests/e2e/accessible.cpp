#include "accessible.h"

#include <atspi/atspi.h>

namespace e2e {
namespace {

constexpr int kDeepest = 40;

void walk(AtspiAccessible* node, pid_t pid, int depth, std::vector<Accessible>& out) {
  if (depth > kDeepest) return;
  GError* error = nullptr;
  if (atspi_accessible_get_process_id(node, &error) != static_cast<guint>(pid)) {
    g_clear_error(&error);
    return;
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
  const bool page = a.role == "document web" || a.role == "embedded";
  out.push_back(std::move(a));
  if (page) return;
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
      walk(child, pid, depth + 1, out);
      g_object_unref(child);
    }
  }
}

}  // namespace

std::vector<Accessible> accessibles_of(pid_t pid) {
  static const bool ready = atspi_init() >= 0;
  std::vector<Accessible> out;
  if (!ready) return out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) walk(app, pid, 0, out);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

}  // namespace e2e
