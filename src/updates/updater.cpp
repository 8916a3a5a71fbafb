/*
 * Runs one update check from the feed query to the restart. check_for_update claims the busy flag,
 * validates the feed's address and key, reads the offered release and asks the person;
 * install_release then picks a route by how the program was installed. Both routes download into a
 * pending file and verify it before it replaces the program or goes to a package tool. Network,
 * dialogs, tools and relaunching come in through UpdaterDeps, which run_update_check fills with
 * the real ones.
 */
#include "updates/updater.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/build_settings.h"
#include "base/paths.h"
#include "base/translate.h"
#include "updates/minisign.h"
#include "updates/net_client.h"

namespace shell {
namespace {

// Ends the check on every way out but a restart.
class BusyGuard {
 public:
  // Create it only after begin_check has returned true: the destructor clears the flag no matter
  // who set it.
  explicit BusyGuard(Updates& updates) : m_updates(updates) {}
  ~BusyGuard() { m_updates.end_check(); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  Updates& m_updates;
};

// Files a check killed part-way left beside the program.
void remove_stale_pending(const std::string& folder, const std::string& name) {
  // For a program named app.AppImage the prefix is ".app.AppImage.update-". A folder that cannot
  // be opened yields no entries, and a file that cannot be removed is left, without failing the
  // update.
  const std::string prefix = "." + name.substr(0, 180) + ".update-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
  }
}

Result<> download_verified(const Release& release, const MinisignKey& key, const MinisignSignature& signature,
                           const PendingFile& file, UpdateNet& net) {
  // The download must come first: verify_minisign reads back what was just written through this
  // same descriptor, so the check does not depend on what the path names by then.
  SHELL_TRY(net.download(release.url, file.fd()));
  return verify_minisign(key, signature, file.fd());
}

Result<> install_appimage(const Release& release, const MinisignKey& key, const MinisignSignature& signature,
                          const Installation& installation, UpdateNet& net) {
  const auto folder = path_parent(installation.target);
  const auto name = path_file_name(installation.target);
  if (!folder || !name) return fail("cannot tell where " + installation.target + " lies");
  // Read before the download, so an unreadable target fails early; its mode is handed to
  // commit_over for the replacement.
  struct stat current {};
  if (::stat(installation.target.c_str(), &current) != 0)
    return fail("cannot read " + installation.target + ": " + std::strerror(errno));
  // An empty parent means a bare file name, so the current folder is used. Sweeping before create
  // keeps this run's own pending file out of the sweep.
  remove_stale_pending(folder->empty() ? "." : *folder, *name);
  // Written beside the program, so that the replacement is one rename on the same file system.
  PendingFile file = SHELL_TRY(PendingFile::create(folder->empty() ? "." : *folder, *name));
  SHELL_TRY(download_verified(release, key, signature, file, net));
  return file.commit_over(installation.target, current.st_mode);
}

Result<> install_package(const Release& release, const MinisignKey& key, const MinisignSignature& signature,
                         const Installation& installation, UpdaterDeps& deps) {
  // A private folder: nobody else can swap the file between its check and its installation.
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is unset, empty or relative falls back to /tmp. mkdtemp fills in the X
  // characters in place and creates the folder with mode 0700.
  std::string folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/update-XXXXXX";
  if (!::mkdtemp(folder.data())) return fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  // Destructors run in reverse order of declaration and rmdir removes only an empty folder, so
  // this guard must stay declared before the pending file and RemovePackage.
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() { ::rmdir(path.c_str()); }
  } remove_folder{folder};
  // The package tool runs as another user; it only needs to read the file.
  ::chmod(folder.c_str(), 0711);
  const bool deb = installation.kind == BundleKind::Deb;
  PendingFile file = SHELL_TRY(PendingFile::create(folder, "package"));
  SHELL_TRY(download_verified(release, key, signature, file, deps.net));
  const std::string package = folder + (deb ? "/update.deb" : "/update.rpm");
  SHELL_TRY(file.commit_over(package, 0644));
  struct RemovePackage {
    std::string path;
    ~RemovePackage() { ::unlink(path.c_str()); }
  } remove_package{package};
  const auto command = package_install_command(installation.kind, package, deps.as_root);
  const std::optional<int> status = deps.run(command);
  if (!status) return fail("could not run " + command.front());
  // As root, 126 and 127 fall through to the general message below. Without root that message
  // names the command's second word, so package_install_command must then give at least two words.
  if (!deps.as_root && (*status == 126 || *status == 127)) return fail("the installation was not authorized");
  if (*status != 0) return fail(command[deps.as_root ? 0 : 1] + " failed with exit status " + std::to_string(*status));
  return {};
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

}  // namespace

std::string no_update_message(std::string_view name, std::string_view current) {
  return fill_in(tr("%1$s %2$s is the newest version."), {name, current});
}

std::string update_available_message(std::string_view name, std::string_view offered, std::string_view current) {
  return fill_in(tr("%1$s %2$s is available (you have %3$s).\n\nInstall it now? %1$s closes and opens again; save "
                    "your work first."),
                 {name, offered, current});
}

Result<> install_release(const Release& release, const MinisignKey& key, const Installation& installation,
                         UpdaterDeps& deps) {
  // Parsed first, so a malformed signature fails before anything is downloaded.
  const MinisignSignature signature = SHELL_TRY(parse_minisign_signature(release.signature));
  switch (installation.kind) {
    case BundleKind::AppImage: return install_appimage(release, key, signature, installation, deps.net);
    case BundleKind::Deb:
    case BundleKind::Rpm: return install_package(release, key, signature, installation, deps);
    case BundleKind::Unknown: break;
  }
  return fail("this copy was not installed from an AppImage or a package, so it cannot replace itself");
}

Result<std::string> check_for_update(Updates& updates, UpdaterDeps& deps, bool interactive) {
  const std::optional<Feed>& feed = updates.feed();
  if (!feed) return std::string("off");
  if (!updates.begin_check()) return std::string("busy");
  BusyGuard guard(updates);

  if (!is_valid_url(feed->endpoint)) return fail("bad feed address");
  const MinisignKey key = SHELL_TRY(parse_minisign_key(feed->pubkey));

  const Installation installation = deps.installation();
  FeedTarget target;
  target.arch = std::string(build_arch());
  target.bundle = std::string(bundle_name(installation.kind));
  target.version = deps.version;

  auto answer = deps.net.get_feed(fill_placeholders(feed->endpoint, target));
  if (!answer) return fail(ErrorKind::Network, answer.error());
  std::optional<Release> release;
  // A 204 leaves the release empty, which ends as "current" below without reading a body.
  if (answer->status != 204) {
    if (answer->status < 200 || answer->status > 299)
      return fail(ErrorKind::Network, "the update feed answered with status " + std::to_string(answer->status));
    auto read = read_release(answer->body, target);
    if (!read) return fail(ErrorKind::Network, read.error());
    release = std::move(*read);
  }
  if (!release) {
    if (interactive) deps.dialogs.inform(tr("No update"), no_update_message(deps.name, deps.version));
    return std::string("current");
  }

  auto consent =
      deps.dialogs.ask(tr("Update available"), update_available_message(deps.name, release->version, deps.version),
                       tr("Install now"), tr("Not now"));
  // A dialog that fails counts as a refusal, so nothing is installed without a clear yes.
  if (!consent || !*consent) return std::string("declined");

  if (auto installed = install_release(*release, key, installation, deps); !installed)
    return fail(ErrorKind::Install, installed.error());
  // If relaunch returns at all, its text becomes an install error, although the installation
  // itself has already succeeded.
  return fail(ErrorKind::Install, deps.relauncher.relaunch(installation.program).text);
}

}  // namespace shell

namespace shell {

Result<std::string> run_update_check(Updates& updates, MessageDialogs& dialogs, Relauncher& relauncher,
                                     bool interactive) {
  const std::unique_ptr<UpdateNet> net = make_update_net();
  // The values follow the field order of UpdaterDeps, which holds a reference to `net`, so `net`
  // must outlive it. The installation is detected only when the check calls the function, so a
  // check that ends as "off" or "busy" skips that work.
  UpdaterDeps deps{*net,
                   dialogs,
                   relauncher,
                   [] { return detect_installation(executable_path(), process_env(), run_program()); },
                   run_program(),
                   ::geteuid() == 0,
                   std::string(build::product_name),
                   std::string(build::version)};
  return check_for_update(updates, deps, interactive);
}

}  // namespace shell
