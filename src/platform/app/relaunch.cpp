// The restart into a new version: the running shell gives up its single-instance name, starts
// the new program with the arguments it was started with, and ends.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/gerror.h"
#include "base/worker_pool.h"
#include "platform/app/app_state.h"

namespace shell::platform {
namespace {

// The new start must become the running shell, not hand its arguments to this one: still
// holding the name, this run would take them and end it. The bus has let the name go when the
// call returns.
Result<> release_name(GApplication* app, const std::string& name) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return {};
  GError* raw = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  const GErrorPtr error(raw);
  if (!reply) return from_gerror(error.get(), "could not hand over to the new version");
  return {};
}

// Started on its own (not a child of this process), with no descriptor of this one.
Result<> start_program(const std::string& program, std::vector<std::string> args, const PersonEnvironment& person) {
  if (args.empty()) args.emplace_back();
  args[0] = program;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  const GStrvPtr env(person_environment(person));
  const bool started = g_spawn_async(nullptr, argv.data(), env.get(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw);
  const GErrorPtr error(raw);
  if (!started) return from_gerror(error.get(), "could not start the new version");
  return {};
}

}  // namespace

Error Application::relaunch(const std::string& program) {
  if (is_current()) return fail("the restart cannot be awaited on the main thread");
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = done->get_future();
  post([this, program, done] {
    Impl& impl = *m_impl;
    impl.state.write();
    GApplication* app = impl.application.get();
    Result<> handed_over = release_name(app, impl.app_id);
    if (handed_over) handed_over = start_program(program, impl.args, impl.person_env);
    if (!handed_over) {
      done->set_value(std::move(handed_over).take_error());
      return;
    }
    done->set_value(std::nullopt);
    g_application_quit(app);
  });
  auto outcome = WorkerPool::await(future);
  if (outcome && *outcome) return std::move(**outcome);
  // This run is ending; the caller hears back only once its pool is stopping, and then has
  // nobody to tell.
  while (!WorkerPool::stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fail("the shell is ending");
}

}  // namespace shell::platform
