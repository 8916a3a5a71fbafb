#pragma once
// A stand-in for a desktop service on the test desktop's private session bus: one object with one
// interface, under the service's well-known name, served from a thread of its own. The services
// (the notification service, the settings portal) keep one as their last member, so that it stops
// serving before anything its calls use goes away.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace e2e {

class BusObject {
 public:
  // Answers one method call (on the object's thread) through the invocation.
  using Call = std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation*)>;

  // Takes `name` from whoever has it, with the object of `interface_xml` at `path`; returns once the
  // bus has said whether the name is the stand-in's.
  BusObject(std::string name, std::string path, const char* interface_xml, Call on_call)
      : m_name(std::move(name)), m_path(std::move(path)), m_xml(interface_xml), m_on_call(std::move(on_call)) {
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_ready; });
  }
  ~BusObject() {
    g_main_context_invoke(
        m_context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_loop);
    m_thread.join();
  }
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Whether the stand-in got the name (and so gets the calls).
  bool owned() {
    std::lock_guard lock(m_mutex);
    return m_owned;
  }

  // Sends the object's signal, as the service would, and waits until it has left.
  void emit(const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), interface, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<BusObject*>(data)->m_on_call(method, parameters, invocation);
  }

  void settle(bool owned) {
    std::lock_guard lock(m_mutex);
    m_owned = owned;
    m_ready = true;
    m_changed.notify_all();
  }

  void run() {
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(m_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The process shares one session bus connection: what is registered here is taken back below,
    // so that the next stand-in can serve the same path.
    const guint registration =
        g_dbus_connection_register_object(m_bus, m_path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    const guint owner = g_bus_own_name_on_connection(
        m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<BusObject*>(data)->settle(true); },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<BusObject*>(data)->settle(false); }, this,
        nullptr);
    g_main_loop_run(m_loop);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(m_bus, registration);
    g_dbus_node_info_unref(node);
    g_object_unref(m_bus);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  const std::string m_name, m_path;
  const char* const m_xml;
  const Call m_on_call;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false, m_owned = false;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
};

}  // namespace e2e
