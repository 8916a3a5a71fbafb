// A window whose web process ended (a crash, the engine's memory limit, a kill from outside)
// would keep showing its last frame, dead to every click. It loads its page again instead,
// in a fresh web process; a page that keeps ending gives way to a page of the shell's own.

#include <cstdio>

#include "platform/pages.h"

namespace shell::platform {
namespace {

constexpr std::size_t kEndsBeforeStopping = 3;
constexpr auto kCrashLoopWindow = std::chrono::minutes(1);

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

// The address to load again, marked so that the page can tell it was restored.
std::string restored_url(const std::string& url) {
  std::string out = url.substr(0, url.find('#'));
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += kRestoredParameter;
  return out;
}

}  // namespace

void recover(const Pages& pages, Window& w, WebKitWebProcessTerminationReason reason) {
  const WebPolicy& policy = pages.policy;
  const gchar* current = webkit_web_view_get_uri(w.view);
  const std::string url = !w.start_url.empty() ? w.start_url : current ? current : "";
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(w.process_ends, [&](auto t) { return now - t > kCrashLoopWindow; });
  w.process_ends.push_back(now);
  const bool looping = w.process_ends.size() >= kEndsBeforeStopping;

  std::fprintf(stderr, "Tessarin desktop shell: the web process of window %s %s; %s\n", w.label.c_str(),
               reason_text(reason),
               looping ? "it ended three times within a minute, so the window waits for the person to try again"
                       : "loading its page again");
  // Told first: whatever waits for the dead page fails now, before the new page can be asked.
  if (policy.page_lost) {
    const auto page_lost = policy.page_lost;  // the handler may reach the window table
    page_lost(w.label);
  }
  if (looping && policy.stopped_page) {
    w.process_ends.clear();
    const std::string page = policy.stopped_page(restored_url(url));
    webkit_web_view_load_alternate_html(w.view, page.c_str(), (pages.command_origin + "/.shell/stopped").c_str(), nullptr);
    return;
  }
  if (!url.empty()) webkit_web_view_load_uri(w.view, restored_url(url).c_str());
}

}  // namespace shell::platform
