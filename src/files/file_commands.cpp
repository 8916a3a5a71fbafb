#include "files/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <numeric>

#include "base/args.h"
#include "base/blob.h"
#include "base/fd.h"
#include "base/gobject.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/transport.h"
#include "base/write_atomic.h"
#include "files/beneath.h"

namespace shell {
namespace {

constexpr std::string_view kOpts = "opts";

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// One filter of `opts.filters`; the error is a description for the invalid-args text.
Result<DialogFilter> decode_filter(const JsonDocument& doc, const std::string& pointer, const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct Filter"));
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> extensions;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& member = it.value();
    if (key != "name" && key != "extensions") continue;
    if (doc.has_duplicate(pointer, key)) return fail(duplicate_field(key));
    if (key == "name") {
      if (!member.is_string()) return fail(invalid_type(member, "a string"));
      name = member.get<std::string>();
    } else {
      if (!member.is_array()) return fail(invalid_type(member, "a sequence"));
      extensions.emplace();
      for (const Json& ext : member) {
        if (!ext.is_string()) return fail(invalid_type(ext, "a string"));
        extensions->push_back(ext.get<std::string>());
      }
    }
  }
  if (!name) return fail("missing field `name`");
  if (!extensions) return fail("missing field `extensions`");
  return DialogFilter{std::move(*name), std::move(*extensions)};
}

Result<DialogOpts> decode_opts_object(const JsonDocument& doc, const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct DialogOpts"));
  DialogOpts opts;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& member = it.value();
    const bool text_member = key == "defaultPath" || key == "title";
    if (key != "multiple" && key != "filters" && !text_member) continue;
    if (doc.has_duplicate("/opts", key)) return fail(duplicate_field(key));
    if (key == "multiple") {
      if (!member.is_boolean()) return fail(invalid_type(member, "a boolean"));
      opts.multiple = member.get<bool>();
    } else if (key == "filters") {
      if (!member.is_array()) return fail(invalid_type(member, "a sequence"));
      for (size_t i = 0; i < member.size(); ++i) {
        opts.filters.push_back(SHELL_TRY(decode_filter(doc, "/opts/filters/" + std::to_string(i), member[i])));
      }
    } else if (!member.is_null()) {
      if (!member.is_string()) return fail(invalid_type(member, "a string"));
      (key == "title" ? opts.title : opts.default_path) = member.get<std::string>();
    }
  }
  return opts;
}

FileDialogRequest dialog_request(FileDialogRequest::Kind kind, const Invocation& call, const DialogOpts& opts) {
  FileDialogRequest request;
  request.kind = kind;
  request.parent = call.window;
  request.title = opts.title;
  if (kind != FileDialogRequest::Kind::OpenFolder) request.filters = clean_filters(opts.filters);
  return request;
}

// The single path a save or folder dialog answered; nothing when the person cancelled.
std::optional<std::string> single_choice(const std::optional<std::vector<std::string>>& chosen) {
  if (!chosen || chosen->empty()) return std::nullopt;
  return utf8_lossy(chosen->front());
}

// The x-qs-path header: printable ASCII and tabs, percent-encoded UTF-8.
std::optional<std::string> path_from_header(const std::string& value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto decoded = percent_decode(value);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// Where the decoded `path` argument is reached from, once the grants allow it.
Result<GrantedPath> granted_path(const Grants& grants, const Invocation& call) {
  return grants.reach(SHELL_TRY(ArgReader(call).text("path")));
}

// Opens a granted path with the open(2) `flags`: a granted file as the page named it, anything
// else beneath its granted folder. Fails with the errno value (EXDEV: it leads out of the folder).
Result<UniqueFd, Errno> open_granted(const GrantedPath& granted, int flags) {
  if (!granted.folder) return opened(::open(granted.path.c_str(), flags | O_CLOEXEC));
  const UniqueFd folder = SHELL_TRY(opened(::open(granted.folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  return open_beneath(folder.get(), *granted.folder, granted.below, flags);
}

// An open of a granted path, failing as a page is told: leaving the granted folder is not allowed.
Result<UniqueFd> for_page(Result<UniqueFd, Errno> fd) {
  if (!fd) return fd.failure().code == EXDEV ? not_granted() : fs_error(fd.failure().code);
  return std::move(fd).value();
}

// Whether a save may follow the link `name` in `dir`, by the kernel's rule for links in shared
// folders: in a sticky folder that everyone may write to (/tmp), only a link of the person's own
// or of the folder's owner is followed. Someone else's link there may have been planted to
// make the save write over another file.
bool may_follow_link(int dir, const char* name) {
  struct stat folder {};
  struct stat link {};
  if (fstatat(dir, "", &folder, AT_EMPTY_PATH) != 0 || fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH)) return true;
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// The file a granted file's path names in the end: the target of a link in its place, and of a
// link there, and so on. Saving writes there, so the link stays and its target gets the bytes.
Result<std::string> final_target(std::string path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) return path;  // not a link (or missing): the path itself
    const auto folder = path_parent(path);
    const auto name = path_file_name(path);
    const UniqueFd dir(::open(!folder || folder->empty() ? "." : folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !name || !may_follow_link(dir.get(), name->c_str())) return fs_error(EACCES);
    const std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return path;
    path = target.front() == '/' ? target : path_join(path_parent(path).value_or(""), target);
  }
  return fs_error(ELOOP);
}

// Writes a granted file that lies in a granted folder: the folder it names, reached beneath the
// granted one, gets the new file; a link in its place is followed while it stays beneath.
Result<> write_beneath(const GrantedPath& granted, const Blob& bytes) {
  const UniqueFd folder(::open(granted.folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fs_error(errno);
  std::string below = granted.below;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    const size_t slash = below.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : below.substr(0, slash);
    const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fs_error(EISDIR);
    const UniqueFd dir = SHELL_TRY(for_page(open_beneath(folder.get(), *granted.folder, parent, O_PATH | O_DIRECTORY)));
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(dir.get(), name.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) return write_atomic_at(dir.get(), name, bytes, fs_error);
    if (!may_follow_link(dir.get(), name.c_str())) return fs_error(EACCES);
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return fs_error(ENOENT);
    if (target.front() == '/') {
      auto inside = absolute_link_below(folder.get(), *granted.folder, target);
      if (!inside) return not_granted();
      below = std::move(*inside);
      continue;
    }
    below = parent.empty() ? target : parent + "/" + target;
  }
  return fs_error(ELOOP);
}

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::string lower_case(const std::string& utf8) {
  // Most names are ASCII, where the Unicode lower case is the ASCII one.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(utf8);
  }
  const GCharPtr lowered(g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())));
  return lowered ? std::string(lowered.get()) : utf8;
}

}  // namespace

Result<DialogOpts> decode_dialog_opts(const Invocation& call) {
  return ArgReader(call).structure(kOpts, decode_opts_object);
}

std::vector<DialogFilter> clean_filters(const std::vector<DialogFilter>& filters) {
  std::vector<DialogFilter> out;
  for (const DialogFilter& filter : filters) {
    DialogFilter cleaned{filter.name, {}};
    for (const std::string& ext : filter.extensions) {
      const size_t start = ext.find_first_not_of('.');
      if (start != std::string::npos) cleaned.extensions.push_back(ext.substr(start));
    }
    if (!cleaned.extensions.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const DirEntry& e : entries) keys.push_back(lower_case(e.name));
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    return keys[a] < keys[b];
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Reply open_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call) {
  const DialogOpts opts = SHELL_TRY(decode_dialog_opts(call));
  const auto kind = opts.multiple ? FileDialogRequest::Kind::OpenFiles : FileDialogRequest::Kind::OpenFile;
  const auto chosen = SHELL_TRY(dialogs.choose(dialog_request(kind, call, opts)));
  if (!chosen) return Answer(Json(nullptr));
  Json out = Json::array();
  for (const std::string& path : *chosen) {
    std::string text = utf8_lossy(path);
    grants.grant_opened(text);
    out.push_back(std::move(text));
  }
  return Answer(std::move(out));
}

Reply save_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call) {
  const DialogOpts opts = SHELL_TRY(decode_dialog_opts(call));
  FileDialogRequest request = dialog_request(FileDialogRequest::Kind::Save, call, opts);
  if (const auto& given = opts.default_path; given && !given->empty()) {
    // Only a path the page may reach can reveal its folder; any other contributes its name.
    if (given->front() == '/' && grants.allows(*given)) request.folder = path_parent(*given);
    request.proposed_name = path_file_name(*given);
  }
  auto path = single_choice(SHELL_TRY(dialogs.choose(request)));
  if (!path) return Answer(Json(nullptr));
  grants.grant_file(*path);
  return Answer(Json(std::move(*path)));
}

Reply open_folder_dialog(Grants& grants, Dialogs& dialogs, const Invocation& call) {
  const DialogOpts opts = SHELL_TRY(decode_dialog_opts(call));
  auto path = single_choice(SHELL_TRY(dialogs.choose(dialog_request(FileDialogRequest::Kind::OpenFolder, call, opts))));
  if (!path) return Answer(Json(nullptr));
  grants.grant_dir(*path);
  return Answer(Json(std::move(*path)));
}

Reply read_file(const Grants& grants, const Invocation& call) {
  const GrantedPath path = SHELL_TRY(granted_path(grants, call));
  // Opened without waiting: a FIFO would otherwise hold the worker until a writer came along.
  const UniqueFd fd = SHELL_TRY(for_page(open_granted(path, O_RDONLY | O_NONBLOCK | O_NOCTTY)));
  // A folder opens fine but cannot be read; say so plainly instead of relying on read().
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fs_error(errno);
  if (S_ISDIR(st.st_mode)) return fs_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: only files can be read");
  // Said before any copy: the page could not take the bytes anyway.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPageBytes)
    return fail("the file is " + std::string(kPageBytesTooLarge));
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return Answer(SHELL_TRY(Blob::read_all(fd.get(), fs_error)));
}

Reply write_file(const Grants& grants, const Invocation& call) {
  const std::string* header = call.header("x-qs-path");
  std::optional<std::string> path = header ? path_from_header(*header) : std::nullopt;
  if (!path) return fail("missing path");
  if (!call.raw) return fail("expected raw bytes");
  const GrantedPath granted = SHELL_TRY(grants.reach(*path));
  if (granted.folder) {
    SHELL_TRY(write_beneath(granted, *call.raw));
    return Answer(Json(nullptr));
  }
  const std::string target = SHELL_TRY(final_target(granted.path));
  auto folder = path_parent(target);
  if (!folder) return fail("no folder");
  auto name = path_file_name(target);
  if (!name) return fail("no file name");
  const UniqueFd dir(::open(folder->empty() ? "." : folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fs_error(errno);
  SHELL_TRY(write_atomic_at(dir.get(), *name, *call.raw, fs_error));
  return Answer(Json(nullptr));
}

Reply stat_path(const Grants& grants, const Invocation& call) {
  const GrantedPath path = SHELL_TRY(granted_path(grants, call));
  // Anything that cannot be opened is no file; only leaving the granted folder is refused.
  auto opened_path = open_granted(path, O_PATH);
  if (!opened_path) return opened_path.failure().code == EXDEV ? Reply(not_granted()) : Answer(Json(nullptr));
  const UniqueFd fd = std::move(opened_path).value();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Answer(Json(nullptr));
  Json out = Json::object();
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) {
    out["mtime"] = nullptr;
  } else {
    out["mtime"] =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return Answer(std::move(out));
}

Reply list_dir(const Grants& grants, const Invocation& call) {
  const GrantedPath path = SHELL_TRY(granted_path(grants, call));
  UniqueFd fd = SHELL_TRY(for_page(open_granted(path, O_RDONLY | O_DIRECTORY)));
  std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd.get()));
  if (!dir) return fs_error(errno);
  fd.release();  // the listing owns it now
  const int dir_fd = dirfd(dir.get());
  std::vector<DirEntry> entries;
  // readdir ends a listing and fails it alike, with NULL; only errno tells a listing cut short
  // (a failing disk, a network share gone) from a complete one.
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (!e) {
      if (errno != 0) return fs_error(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      // Some file systems do not report the type; look without following links.
      struct stat st {};
      is_dir = fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{utf8_lossy(name), is_dir});
  }
  sort_dir_entries(entries);
  Json out = Json::array();
  for (DirEntry& e : entries) {
    Json item = Json::object();
    item["name"] = std::move(e.name);
    item["dir"] = e.dir;
    out.push_back(std::move(item));
  }
  return Answer(std::move(out));
}

}  // namespace shell
