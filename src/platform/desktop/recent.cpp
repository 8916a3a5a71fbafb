// The desktop's recent files: what the person opens or saves through the shell is listed there
// with a command that opens it in this program again. GTK's file chooser lists chosen files by
// itself, but with the program's X11 name (the application id) as the command, which is no
// command; adding them here again puts this program's command in its place. One hand-over adds a
// few of its files, the first ones: a drop of hundreds would push everything else the person
// used off the list, other programs' files included.

#include <filesystem>
#include <string>

#include "platform/desktop/desktop.h"

namespace shell::platform {
namespace {

constexpr std::size_t kRecentPerHandOver = 5;

// The command that opens a file with this program: its name where the search path finds this very
// program (an installed shell), else its whole path.
std::string open_command() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::string name = exe.filename().string();
  const GCharPtr found(g_find_program_in_path(name.c_str()));
  const bool on_path = found && std::filesystem::equivalent(found.get(), exe, ec) && !ec;
  const std::string program = on_path ? name : exe.string();
  // Quoted only where the shell would split or expand it: desktops show the command as it is.
  const bool plain = program.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
                     std::string::npos;
  const GCharPtr quoted(g_shell_quote(program.c_str()));
  return (plain ? program : std::string(quoted.get())) + " %u";
}

}  // namespace

void add_recent_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  static const std::string command = open_command();
  if (command.empty()) return;
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  std::size_t added = 0;
  for (const std::string& path : paths) {
    if (added == kRecentPerHandOver) break;
    const GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) continue;
    const GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
    const GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    GtkRecentData data{};
    data.mime_type = mime ? mime.get() : const_cast<gchar*>("application/octet-stream");
    data.app_name = const_cast<gchar*>(g_get_application_name());
    data.app_exec = const_cast<gchar*>(command.c_str());
    added += gtk_recent_manager_add_full(recent, uri.get(), &data) ? 1 : 0;
  }
}

void Application::add_recent(const std::vector<std::string>& paths) { add_recent_files(paths); }

}  // namespace shell::platform
