// The desktop's light or dark style. Current desktops (GNOME, KDE) keep it in the settings
// portal's org.freedesktop.appearance color-scheme, which GTK 3 does not read; the shell reads it
// and sets GTK's dark preference from it, which the engine follows for prefers-color-scheme, so
// pages, the shell's own pages and its dialogs follow the desktop. The question is asked without
// waiting: windows appear in the theme's own style, and take the desktop's when its answer comes
// (usually before their first page has loaded). Changes are followed while the shell runs.

#include <string_view>

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

struct Appearance {
  GRef<GDBusConnection> bus;
  gboolean theme_default = FALSE;  // GTK's own preference, for a desktop without one
};

// The value inside any number of variant wrappers (the portal's Read wraps it twice).
GVariantPtr unwrapped(GVariant* value) {
  GVariantPtr inner(g_variant_ref(value));
  while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) inner.reset(g_variant_get_variant(inner.get()));
  return inner;
}

// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply(const Appearance& appearance, GVariant* wrapped) {
  const GVariantPtr owned = unwrapped(wrapped);
  GVariant* value = owned.get();
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
  const guint32 scheme = g_variant_get_uint32(value);
  const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : appearance.theme_default;
  GtkSettings* settings = gtk_settings_get_default();
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void apply_answer(const Appearance& appearance, GVariant* answer) {
  const GVariantPtr value(g_variant_get_child_value(answer, 0));
  apply(appearance, value.get());
}

void on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* appearance = static_cast<Appearance*>(data);
  GError* raw_error = nullptr;
  const GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (answer) apply_answer(*appearance, answer.get());
  // Without a portal there is nothing to follow: the theme's own style stays.
}

// A portal older than ReadOne answers Read, with the value wrapped once more.
void on_read_one(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* appearance = static_cast<Appearance*>(data);
  GError* raw_error = nullptr;
  const GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error));
  const GErrorPtr error(raw_error);
  if (answer) {
    apply_answer(*appearance, answer.get());
    return;
  }
  if (error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_dbus_connection_call(appearance->bus.get(), kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, on_read, appearance);
  }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  const GVariantPtr owned(value);
  if (std::string_view(ns) == kNamespace && std::string_view(key) == kKey) {
    apply(*static_cast<Appearance*>(data), value);
  }
}

}  // namespace

void follow_desktop_appearance(GDBusConnection* bus) {
  if (!bus) return;
  // Lives as long as the process, as the signal subscription does.
  auto* appearance = new Appearance{GRef<GDBusConnection>::ref(bus)};
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &appearance->theme_default, nullptr);
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, appearance, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read_one, appearance);
}

}  // namespace shell::platform
