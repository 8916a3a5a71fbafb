/*
 * Finds out how the running program was put on the system and supplies the means to replace it.
 * detect_installation weighs the environment and asks the package tools through the RunProgram it
 * is given; package_install_command turns a kind into the matching command line. For replacement
 * by file, PendingFile::create opens a hidden temporary, the caller writes through its descriptor,
 * and commit_over renames it into place. Without a successful rename, the destructor removes the
 * temporary.
 */
#include "updates/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/paths.h"

extern char** environ;

namespace shell {
namespace {

namespace fs = std::filesystem;

std::string errno_message(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Compares device and inode after following links, so two names for one file match; a failed stat
// counts as no match.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string_view bundle_name(BundleKind kind) {
  switch (kind) {
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
    case BundleKind::Unknown: break;
  }
  return "unknown";
}

RunProgram run_program() {
  return [](const std::vector<std::string>& argv) -> std::optional<int> {
    if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    // Only an interrupted wait is retried; giving up on EINTR would lose the exit status and leave
    // the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  };
}

Installation detect_installation(const std::optional<std::string>& running, const EnvLookup& env,
                                 const RunProgram& run) {
  Installation found;
  if (!running) return found;
  // Once the package manager has replaced the running file, the kernel names it
  // "<path> (deleted)"; the program is the file now at that path.
  std::optional<std::string> exe = running;
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  // The existence test spares a file whose real name ends this way. Otherwise "/usr/bin/app
  // (deleted)" becomes "/usr/bin/app".
  if (exe->ends_with(kDeleted) && !fs::exists(*exe, ec)) exe->resize(exe->size() - kDeleted.size());
  if (auto image = env("APPIMAGE"); image && image->starts_with('/')) {
    const auto appdir = env("APPDIR");
    // Child processes inherit APPIMAGE, so its value may belong to another program; the running
    // file must be the image or lie inside APPDIR.
    if (fs::is_regular_file(*image, ec) && (same_file(*image, *exe) || (appdir && is_within(*exe, *appdir)))) {
      found.kind = BundleKind::AppImage;
      found.program = *image;
      const fs::path resolved = fs::canonical(*image, ec);
      // With links resolved, a rename over the target replaces the image itself and not a link to
      // it.
      found.target = ec ? *image : resolved.string();
      return found;
    }
  }
  found.target = found.program = *exe;
  // A tool that could not be run yields no value, which differs from 0, so the check moves on to
  // rpm and may end at Unknown.
  if (run({"/usr/bin/dpkg-query", "-S", *exe}) == 0) found.kind = BundleKind::Deb;
  else if (run({"/usr/bin/rpm", "-qf", *exe}) == 0) found.kind = BundleKind::Rpm;
  return found;
}

std::vector<std::string> package_install_command(BundleKind kind, const std::string& file, bool as_root) {
  std::vector<std::string> command;
  // For a kind without a package tool this entry is dropped again and the result is empty, with or
  // without root.
  if (!as_root) command.push_back("/usr/bin/pkexec");
  // apt-get resolves what the new version needs and changes nothing when it cannot; rpm -U
  // refuses as a whole as well. Neither leaves a half-installed program behind.
  if (kind == BundleKind::Deb) command.insert(command.end(), {"/usr/bin/apt-get", "install", "-y", file});
  else if (kind == BundleKind::Rpm) command.insert(command.end(), {"/usr/bin/rpm", "-U", file});
  else return {};
  return command;
}

Result<PendingFile> PendingFile::create(const std::string& folder, std::string_view name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long nonce = 0;
    // Without a random number, the attempt number still gives each try a different name.
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<unsigned long long>(attempt);
    // Cutting the name at 180 bytes leaves room for the dot, the suffix and up to 20 digits: 209
    // bytes at most, under the usual limit of 255.
    const std::string path =
        path_join(folder, "." + std::string(name.substr(0, 180)) + ".update-" + std::to_string(nonce));
    // Exclusive and without following links, so nothing planted at the name can redirect it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PendingFile(path, fd);
    if (errno != EEXIST) return fail(errno_message("cannot write in " + folder, errno));
  }
  return fail("cannot write in " + folder + ": no free file name");
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_committed(other.m_committed) {
  // The moved-from object must not unlink the path that the new one now owns.
  other.m_committed = true;
}

PendingFile::~PendingFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_committed) ::unlink(m_path.c_str());
}

Result<> PendingFile::commit_over(const std::string& target, unsigned mode) {
  if (::fchmod(m_fd, mode & 07777) != 0) return fail(errno_message("cannot set the new version's mode", errno));
  // The data must reach the disk before the rename; otherwise a crash could leave `target` naming
  // an incomplete file. The rename also needs both paths on one filesystem.
  if (::fsync(m_fd) != 0) return fail(errno_message("cannot write the new version", errno));
  if (::rename(m_path.c_str(), target.c_str()) != 0) return fail(errno_message("cannot replace " + target, errno));
  // The temporary name is gone now, so the destructor must not unlink it. A failed folder sync
  // below is not reported, because the new file is already in place.
  m_committed = true;
  if (auto folder = path_parent(target)) {
    const std::string dir = folder->empty() ? "." : *folder;
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace shell
