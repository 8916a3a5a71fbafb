// Addresses the shell hands to the desktop's default handler (a browser, a mail program).

#include <gio/gio.h>

#include <future>
#include <memory>

#include "base/gobject.h"
#include "platform/app.h"

namespace shell::platform {

void Application::open(std::string_view uri) {
  std::string text(uri);
  auto launch = [text = std::move(text)] {
    // Failures are ignored: there is nobody to tell.
    g_app_info_launch_default_for_uri_async(text.c_str(), nullptr, nullptr, nullptr, nullptr);
  };
  if (is_current()) launch();
  else post(std::move(launch));
}

Result<> Application::open_checked(std::string_view uri) {
  auto outcome = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> done = outcome->get_future();
  post([text = std::string(uri), outcome] {
    GError* raw = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw);
    const GErrorPtr error(raw);
    if (opened) outcome->set_value(Result<>());
    else outcome->set_value(fail(error ? error->message : "the desktop could not open " + text));
  });
  try {
    return done.get();
  } catch (const std::future_error&) {
    // The task was dropped without running.
    return fail("the desktop is shutting down");
  }
}

}  // namespace shell::platform
