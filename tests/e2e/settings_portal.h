#pragma once
// A stand-in for the desktop's settings portal on the test desktop's private session bus: it
// answers org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light) as GNOME's
// and KDE's portals do, and tells of a change as they do when the person switches.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace e2e {

class SettingsPortal {
 public:
  explicit SettingsPortal(std::uint32_t scheme) : m_scheme(scheme) {
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ready; });
  }
  ~SettingsPortal() {
    g_main_context_invoke(
        m_context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
  }
  bool ready() {
    std::lock_guard lock(m_mutex);
    return m_owned;
  }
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
    g_dbus_connection_emit_signal(
        m_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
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

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SettingsPortal*>(data);
    const gchar *ns = nullptr, *key = nullptr;
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    std::uint32_t scheme;
    {
      std::lock_guard lock(self->m_mutex);
      scheme = self->m_scheme;
      ++self->m_reads;
    }
    GVariant* value = g_variant_new_uint32(scheme);
    // Read, the older method, wraps the value once more.
    if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  void run() {
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(m_bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        m_bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<SettingsPortal*>(data);
          std::lock_guard lock(self->m_mutex);
          self->m_owned = self->m_ready = true;
          self->m_changed.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<SettingsPortal*>(data);
          std::lock_guard lock(self->m_mutex);
          self->m_ready = true;
          self->m_changed.notify_all();
        },
        this, nullptr);
    g_main_loop_run(m_loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(node);
    g_object_unref(m_bus);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false, m_owned = false;
  std::uint32_t m_scheme;
  int m_reads = 0;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
};

}  // namespace e2e
