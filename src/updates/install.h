#pragma once
// How the running program was installed, and how an update replaces it: an AppImage is
// replaced in place in one step; a .deb or .rpm goes through the system's package tool, with
// the administrator's consent through pkexec unless the program already runs as root.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace shell {

enum class BundleKind { AppImage, Deb, Rpm, Unknown };

// "appimage", "deb", "rpm" or "unknown": the feed's spelling.
std::string_view bundle_name(BundleKind kind);

// Runs a program (argv[0] an absolute path, no shell) and waits for it: its exit status, or
// nothing when it could not be started or did not exit normally.
using RunProgram = std::function<std::optional<int>(const std::vector<std::string>& argv)>;
RunProgram run_program();

struct Installation {
  BundleKind kind = BundleKind::Unknown;
  // What an update replaces: the AppImage file (links resolved), or the installed executable.
  std::string target;
  // What starts the new version: the AppImage as it was named, or the executable.
  std::string program;
};

// APPIMAGE names the running program when it is the running file itself, or when the program
// runs from inside the image's mount (APPDIR); otherwise a program that a package of the
// system owns is a "deb" or "rpm" one. `running` is the running file as the kernel names it,
// which ends in " (deleted)" once a package upgrade replaced it.
Installation detect_installation(const std::optional<std::string>& running, const EnvLookup& env,
                                 const RunProgram& run);

// The command that installs a package file: the package tool, behind pkexec unless `as_root`.
std::vector<std::string> package_install_command(BundleKind kind, const std::string& file, bool as_root);

// A file being written beside its final place, removed unless it is committed.
class PendingFile {
 public:
  // Creates an empty private file in `folder`, named after `name`.
  static Result<PendingFile> create(const std::string& folder, std::string_view name);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }
  // Flushes it to the disk, gives it `mode` and renames it over `target`; the folder entry is
  // made durable too. A reader of `target` sees the old file or the new one, whole.
  Result<> commit_over(const std::string& target, unsigned mode);

 private:
  PendingFile(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  std::string m_path;
  int m_fd = -1;
  bool m_committed = false;
};

}  // namespace shell
