#include "files/launch.h"

#include <sys/stat.h>

#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "files/grants.h"

namespace shell {

std::vector<std::string> Launch::files_from_arguments(const std::vector<std::string>& args,
                                                      const std::optional<std::string>& cwd) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument that is not UTF-8 cannot be handed to the page as a path text.
    if (arg.empty() || arg.front() == '-' || !is_valid_utf8(arg)) continue;
    std::string path;
    if (arg.front() == '/') path = arg;
    else if (cwd && !cwd->empty()) path = path_join(*cwd, arg);
    else continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!Grants::key(path)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

void Launch::deliver(const std::vector<std::string>& paths, Grants& grants, WindowOps& windows) {
  if (paths.empty()) return;
  grants.grant_opened(paths);
  std::vector<std::string> texts;
  for (const std::string& p : paths) texts.push_back(utf8_lossy(p));
  {
    std::lock_guard lock(m_mutex);
    if (!m_ready) {
      m_pending.insert(m_pending.end(), texts.begin(), texts.end());
      return;
    }
  }
  // Without a main window the files stay granted but are not delivered.
  if (windows.exists("main")) (void)windows.eval("main", open_files_script(texts));
}

std::vector<std::string> Launch::take_for_main() {
  std::lock_guard lock(m_mutex);
  m_ready = true;
  return std::exchange(m_pending, {});
}

std::string open_files_script(const std::vector<std::string>& paths) {
  return "window.__qsDesktopOpen&&window.__qsDesktopOpen(" + to_json_text(Json(paths)) + ")";
}

}  // namespace shell
