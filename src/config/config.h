#pragma once
// The shell's configuration: where the application's files are, what shell.json says, where the
// shell keeps its own files, and the two flags handed to pages.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// Reads an environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;
  bool automatic = false;  // "auto"
  // "firstCheck": how long after start-up the automatic check runs, 1 to 3600 seconds.
  std::chrono::seconds first_check{30};
};

// shell.json, parsed.
struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  bool suite = false;
  std::optional<bool> account;                               // null and absent are both nothing
  std::vector<std::pair<std::string, std::string>> headers;  // ascending byte order of name
  std::optional<UpdateConfig> updates;
  // SharedArrayBuffer (and with it threaded WebAssembly) for the application's pages, at the
  // price that they load nothing but the application's own files.
  bool threads = false;
};

struct ShellFlags {
  bool account = true;
  bool suite = false;
  std::string script;  // defines window.__qsShellFlags
};

// The directory of the installed shell's resources, from the running executable's location.
// `exe` is its absolute path; `build_tree` recognises a development build.
std::optional<std::string> resource_dir(const std::optional<std::string>& exe, std::string_view build_tree,
                                        std::string_view product, const EnvLookup& env);

// The directory whose files the private scheme serves.
std::string app_root(const std::optional<std::string>& resource_dir, const EnvLookup& env);

// shell.json beside the application root; nothing when the root has no parent.
std::optional<std::string> shell_json_path(std::string_view app_root);

// Reads shell.json; any problem with the file gives the defaults.
ShellConfig load_shell_config(const std::optional<std::string>& path);
// The same from text, for the rules alone.
std::optional<ShellConfig> parse_shell_config(std::string_view text);

std::string display_name(const ShellConfig& config, std::string_view product);
ShellFlags shell_flags(const ShellConfig& config);

// Per-user directories of the shell's own files (the application identifier inside the XDG data
// and configuration homes); nothing without a home directory.
std::optional<std::string> data_dir(const EnvLookup& env, std::string_view app_id);
std::optional<std::string> config_dir(const EnvLookup& env, std::string_view app_id);

}  // namespace shell
