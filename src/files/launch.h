#pragma once
// Files named on the command line, at the first launch or at a later one while the shell runs.
// They are granted and handed to the main window's page: kept until the page first asks for
// them, pushed into it from then on.

#include <mutex>
#include <optional>
#include <string>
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

  // Grants the paths and hands them to the main page, or keeps them until it asks. Main thread.
  void deliver(const std::vector<std::string>& paths, Grants& grants, WindowOps& windows);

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
