#pragma once
// Files named on the command line, at the first launch or at a later one while the shell runs.
// They are granted and handed to the main window's page: kept until the page first asks for
// them, pushed into it from then on. Files dropped on a window (from the file manager) whose page
// did not take the drop itself go the same way, to the window they were dropped on.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"

namespace shell {

class Grants;

class Launch {
 public:
  // The arguments that name existing regular files, as absolute paths in argument order. The
  // first argument (the program) and options ("-...") are skipped; relative paths are joined
  // onto `cwd` and dropped without one.
  static std::vector<std::string> files_from_arguments(const std::vector<std::string>& args,
                                                       const std::optional<std::string>& cwd);

  // The local paths of a drop that name existing regular files, in the drop's order. Only
  // absolute paths count; like arguments, paths that are not UTF-8 cannot reach the page.
  static std::vector<std::string> files_from_drop(const std::vector<std::string>& paths);

  // Grants the paths and hands them to the main page, or keeps them until it asks; returns what
  // was granted and handed over (see Grants::kMaxBatch). Main thread.
  std::vector<std::string> deliver(const std::vector<std::string>& paths, Grants& grants, WindowOps& windows);
  // The same for files dropped on the window `label`: the main window's page gets them as those
  // of a later launch, any other window's page at once. Main thread.
  std::vector<std::string> deliver_to(std::string_view label, const std::vector<std::string>& paths, Grants& grants,
                                      WindowOps& windows);

  // The main page asks: from now on files are pushed; what waited is returned once.
  std::vector<std::string> take_for_main();

 private:
  // One lock for both: with two, files delivered while the page asks could be added to the
  // pending list just after it was handed over, and never reach the page.
  std::mutex m_mutex;
  bool m_ready = false;
  std::vector<std::string> m_pending;
};

// The script that hands paths to the main page's bridge.
std::string open_files_script(const std::vector<std::string>& paths);

}  // namespace shell
