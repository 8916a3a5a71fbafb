/*
 * Finds the application's files, its shell.json and the user's own directories, and turns
 * shell.json into settings and a script for pages. The path functions form a chain: resource_dir's
 * result feeds app_root, whose result shell_json_path turns into the path that load_shell_config
 * reads. Parsing is all or nothing: one bad known member discards the whole file, and the loader
 * then returns the defaults. No state is kept between calls, and the path functions read the
 * environment through the lookup they are given.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/state_file.h"

namespace shell {
namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, so the name is
    // copied first.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

bool is_regular_file_following(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  return fs::is_regular_file(p, ec);  // follows links
}

// Home directory: $HOME when set and not empty, else the password database.
std::optional<std::string> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so result must be tested as well. pw_dir
  // points into buf and has to be copied before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir) {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> xdg_dir(const EnvLookup& env, std::string_view var, std::string_view fallback,
                                   std::string_view app_id) {
  std::string base;
  // A relative or empty value counts as unset: XDG_DATA_HOME=data still gives .local/share under
  // the home directory.
  if (auto v = env(var); v && !v->empty() && v->front() == '/') {
    base = *v;
  } else if (auto home = home_dir(env)) {
    base = path_join(*home, fallback);
  } else {
    return std::nullopt;
  }
  return path_join(base, app_id);
}

// Shapes of known members. A member of the wrong type, or a known member named twice, makes the
// whole file invalid; unknown members are ignored.
bool read_string(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent member is a success that leaves out at its default; false means only a wrong type.
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The pointer names the object that holds the keys: "" is the root, "/updates" the nested one.
bool no_duplicates(const JsonDocument& doc, std::string_view pointer, std::initializer_list<const char*> keys) {
  return std::none_of(keys.begin(), keys.end(), [&](const char* k) { return doc.has_duplicate(pointer, k); });
}

}  // namespace

std::optional<std::string> resource_dir(const std::optional<std::string>& exe, std::string_view build_tree,
                                        std::string_view product, const EnvLookup& env) {
  if (!exe) return std::nullopt;
  const fs::path dir = fs::path(*exe).parent_path();
  if (!build_tree.empty() && is_within(dir.string(), std::string(build_tree))) return dir.string();
  // An executable /opt/x/bin/shell gives /opt/x/bin/../lib/<product>, which canonical turns into
  // /opt/x/lib/<product>.
  const fs::path lib = dir / ".." / "lib" / std::string(product);
  std::error_code ec;
  if (fs::exists(lib, ec)) {
    const fs::path canonical = fs::canonical(lib, ec);
    if (!ec) return canonical.string();
  }
  if (auto appdir = env("APPDIR")) return *appdir + "/usr/lib/" + std::string(product);
  return "/usr/lib/" + std::string(product);
}

std::string app_root(const std::optional<std::string>& resource_dir, const EnvLookup& env) {
  const std::string candidate = resource_dir ? path_join(*resource_dir, "app") : std::string();
  // An empty candidate is tested as the current directory but is still returned as an empty
  // string.
  if (is_regular_file_following(fs::path(candidate.empty() ? "." : candidate) / "index.html")) return candidate;
  if (auto root = env("TESSARIN_DESKTOP_ROOT")) return *root;
  return candidate;
}

std::optional<std::string> shell_json_path(std::string_view app_root) {
  auto parent = path_parent(app_root);
  if (!parent) return std::nullopt;
  return path_join(*parent, "shell.json");
}

std::optional<ShellConfig> parse_shell_config(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& obj = doc->value;
  if (!no_duplicates(*doc, "", {"app", "name", "version", "suite", "account", "headers", "updates", "threads"})) {
    return std::nullopt;
  }
  ShellConfig config;
  if (!read_string(obj, "app", config.app) || !read_string(obj, "name", config.name) ||
      !read_string(obj, "version", config.version) || !read_bool(obj, "suite", config.suite) ||
      !read_bool(obj, "threads", config.threads)) {
    return std::nullopt;
  }
  // Not left to read_bool, because null is accepted here and an absent value must stay distinct
  // from false.
  if (auto it = obj.find("account"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    config.account = it->get<bool>();
  }
  // Unlike account and updates, a null headers member makes the file invalid.
  if (auto it = obj.find("headers"); it != obj.end()) {
    if (!it->is_object()) return std::nullopt;
    std::map<std::string, std::string> sorted;  // byte order of the name
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      sorted[name] = value.get<std::string>();
    }
    config.headers.assign(sorted.begin(), sorted.end());
  }
  if (auto it = obj.find("updates"); it != obj.end() && !it->is_null()) {
    if (!it->is_object() || !no_duplicates(*doc, "/updates", {"endpoint", "pubkey", "auto", "firstCheck"})) {
      return std::nullopt;
    }
    UpdateConfig updates;
    if (!read_string(*it, "endpoint", updates.endpoint) || !read_string(*it, "pubkey", updates.pubkey) ||
        !read_bool(*it, "auto", updates.automatic)) {
      return std::nullopt;
    }
    if (auto first = it->find("firstCheck"); first != it->end()) {
      // The range is tested on the JSON number before the conversion to int, so a huge value
      // cannot wrap into range. 1 and 3600 pass; 0, 3601 and 30.0 do not.
      if (!first->is_number_integer() || *first < 1 || *first > 3600) return std::nullopt;
      updates.first_check = std::chrono::seconds(first->get<int>());
    }
    config.updates = std::move(updates);
  }
  return config;
}

ShellConfig load_shell_config(const std::optional<std::string>& path) {
  if (!path) return {};
  auto text = load_state_file(*path, kSmallStateFileLimit);
  // The outer test catches a failed load, the inner one a load that produced no text.
  if (!text || !*text) return {};
  return parse_shell_config(**text).value_or(ShellConfig{});
}

std::string display_name(const ShellConfig& config, std::string_view product) {
  return config.name.empty() ? std::string(product) : config.name;
}

ShellFlags shell_flags(const ShellConfig& config) {
  ShellFlags flags;
  // An empty optional compares unequal to false, so only an explicit false turns the flag off.
  flags.account = config.account != false;
  flags.suite = config.suite;
  // Only the literals true and false are inserted, so no text from shell.json reaches the script.
  flags.script = std::string("window.__qsShellFlags=Object.freeze({account:") + (flags.account ? "true" : "false") +
                 ",suite:" + (flags.suite ? "true" : "false") + "});";
  return flags;
}

std::optional<std::string> data_dir(const EnvLookup& env, std::string_view app_id) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share", app_id);
}

std::optional<std::string> config_dir(const EnvLookup& env, std::string_view app_id) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config", app_id);
}

}  // namespace shell
