#pragma once
// A stand-in for the desktop's settings portal on the test desktop's private session bus: it
// answers org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light) as GNOME's
// and KDE's portals do, and tells of a change as they do when the person switches.

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "bus_object.h"

namespace e2e {

class SettingsPortal {
 public:
  explicit SettingsPortal(std::uint32_t scheme) : m_scheme(scheme) {}
  bool ready() { return m_object.owned(); }
  int reads() {
    std::lock_guard lock(m_mutex);
    return m_reads;
  }

  // The person switches the desktop's style.
  void set(std::uint32_t scheme) {
    {
      std::lock_guard lock(m_mutex);
      m_scheme = scheme;
    }
    m_object.emit("org.freedesktop.portal.Settings", "SettingChanged",
                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)));
  }

 private:
  static constexpr const char* kInterface = R"(
    <node><interface name="org.freedesktop.portal.Settings">
      <method name="ReadOne">
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
      </method>
      <method name="Read">
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
      </method>
      <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    </interface></node>)";

  void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *ns = nullptr, *key = nullptr;
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    std::uint32_t scheme;
    {
      std::lock_guard lock(m_mutex);
      scheme = m_scheme;
      ++m_reads;
    }
    GVariant* value = g_variant_new_uint32(scheme);
    // Read, the older method, wraps the value once more.
    if (method == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  std::mutex m_mutex;
  std::uint32_t m_scheme;
  int m_reads = 0;
  BusObject m_object{"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kInterface,
                     [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_call(method, parameters, invocation);
                     }};
};

}  // namespace e2e
