// Addresses the shell hands to the desktop's default handler (a browser, a mail program).

#include <gio/gio.h>

#include <future>
#include <memory>

#include "base/gerror.h"
#include "base/gobject.h"
#include "base/worker_pool.h"
#include "platform/app/app_state.h"

namespace shell::platform {

namespace {

// The program that opens an address is the person's: it gets the environment they had.
GRef<GAppLaunchContext> person_context(const PersonEnvironment& person) {
  auto context = GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
  // Latest first, so that a variable replaced twice gets its first value back.
  for (auto r = person.replaced.rbegin(); r != person.replaced.rend(); ++r) {
    if (r->value) g_app_launch_context_setenv(context.get(), r->name.c_str(), r->value->c_str());
    else g_app_launch_context_unsetenv(context.get(), r->name.c_str());
  }
  return context;
}

}  // namespace

void Application::open(std::string_view uri) {
  std::string text(uri);
  auto launch = [text = std::move(text), context = person_context(m_impl->person_env)] {
    // Failures are ignored: there is nobody to tell.
    g_app_info_launch_default_for_uri_async(text.c_str(), context.get(), nullptr, nullptr, nullptr);
  };
  if (is_current()) launch();
  else post(std::move(launch));
}

Result<> Application::open_checked(std::string_view uri) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> done = outcome->get_future();
  post([text = std::string(uri), outcome, context = person_context(m_impl->person_env)] {
    GError* raw = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(text.c_str(), context.get(), &raw);
    const GErrorPtr error(raw);
    if (opened) outcome->set_value(Result<>());
    else outcome->set_value(from_gerror(error.get(), {}, "the desktop could not open " + text));
  });
  try {
    if (auto outcome = WorkerPool::await(done)) return std::move(*outcome);
  } catch (const std::future_error&) {
    // The task was dropped without running.
  }
  return fail("the desktop is shutting down");
}

}  // namespace shell::platform
