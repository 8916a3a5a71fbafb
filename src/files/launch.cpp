#include "files/launch.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "files/grants.h"

namespace shell {
namespace {

// Whether an absolute path names a file the page may be handed: an existing regular file (links
// followed) that can be granted.
bool is_launch_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return Grants::key(path).has_value();
}

std::vector<std::string> as_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  for (const std::string& p : paths) texts.push_back(utf8_lossy(p));
  return texts;
}

// Grants what one hand-over may grant; only those files reach the page.
std::vector<std::string> grant_batch(const std::vector<std::string>& paths, Grants& grants) {
  std::vector<std::string> granted = grants.grant_opened(paths);
  if (granted.size() < paths.size() && paths.size() > Grants::kMaxBatch) {
    std::fprintf(stderr, "Tessarin desktop shell: %zu files were handed over at once; only the first %zu were opened\n",
                 paths.size(), granted.size());
  }
  return granted;
}

}  // namespace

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
    if (is_launch_file(path)) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> Launch::files_from_drop(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (!path.empty() && path.front() == '/' && is_valid_utf8(path) && is_launch_file(path)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> Launch::deliver(const std::vector<std::string>& paths, Grants& grants, WindowOps& windows) {
  if (paths.empty()) return {};
  std::vector<std::string> granted = grant_batch(paths, grants);
  if (granted.empty()) return granted;
  std::vector<std::string> texts = as_texts(granted);
  {
    std::lock_guard lock(m_mutex);
    if (!m_ready) {
      m_pending.insert(m_pending.end(), texts.begin(), texts.end());
      return granted;
    }
  }
  // Without a main window the files stay granted but are not delivered.
  if (windows.exists(kMainWindow)) (void)windows.eval(kMainWindow, open_files_script(texts));
  return granted;
}

std::vector<std::string> Launch::deliver_to(std::string_view label, const std::vector<std::string>& paths,
                                            Grants& grants, WindowOps& windows) {
  if (label == kMainWindow) return deliver(paths, grants, windows);
  if (paths.empty()) return {};
  std::vector<std::string> granted = grant_batch(paths, grants);
  if (granted.empty()) return granted;
  // The page is there to take them: the person dropped them on it.
  (void)windows.eval(label, open_files_script(as_texts(granted)));
  return granted;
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
