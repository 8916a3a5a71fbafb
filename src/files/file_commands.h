#pragma once
// The file commands of pages: native open, save and folder dialogs, and reading, writing,
// inspecting and listing what those dialogs (or the command line) granted.

#include <optional>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/host.h"
#include "base/result.h"
#include "files/grants.h"

namespace shell {

// The `opts` argument of the dialog commands.
struct DialogOpts {
  bool multiple = false;
  std::vector<DialogFilter> filters;  // as the page sent them
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

// Reads `opts` from the call's argument, with the invalid-args texts of the other commands.
Result<DialogOpts> decode_dialog_opts(const Invocation& call);

// Filters as the dialog offers them: leading dots stripped from each extension, empty
// extensions dropped, filters left without an extension left out.
std::vector<DialogFilter> clean_filters(const std::vector<DialogFilter>& filters);

struct DirEntry {
  std::string name;  // UTF-8
  bool dir = false;
};

// Folders first, then files; each group by the lower-case form of the names, ties in the given
// order.
void sort_dir_entries(std::vector<DirEntry>& entries);

// qs_open_dialog: the chosen files (granted), always as an array; null when cancelled.
Reply open_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call);
// qs_save_dialog: the chosen path (granted; nothing is written); null when cancelled.
Reply save_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call);
// qs_open_folder_dialog: the chosen folder (granted); null when cancelled.
Reply open_folder_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call);

// qs_read_file: the file's bytes.
Reply read_file(const Grants& grants, const Invocation& call);
// qs_write_file: replaces the file named by the x-qs-path header with the raw body.
Reply write_file(const Grants& grants, const Invocation& call);
// qs_stat: {"size", "mtime"} of a regular file; null for anything else.
Reply stat_path(const Grants& grants, const Invocation& call);
// qs_list_dir: [{"name", "dir"}] of a folder, sorted by sort_dir_entries.
Reply list_dir(const Grants& grants, const Invocation& call);

}  // namespace shell
