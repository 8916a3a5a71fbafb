// The shell's configuration: shell.json, the page flags and where files are looked for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "temp_dir.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// Stands in for the process environment in the path tests below. The map is moved into the
// closure, so the lookup stays valid after the caller's temporary is gone. A name that is absent
// gives nullopt, while a name set to "" gives an empty string; the app_root tests depend on that
// difference.
EnvLookup fake_env(Env vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // A std::map with the default comparator can't be searched by string_view, hence the temporary
    // string.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using testing_support::TempDir;

// ---- shell.json ----

TEST(ParseShellConfig, ReadsEveryMember) {
  const auto config = parse_shell_config(R"({
    "app": "main/index.html",
    "name": "Glimmer",
    "version": "2.1.0",
    "suite": true,
    "account": false,
    "headers": {"X-Frame-Options": "DENY", "Content-Security-Policy": "default-src 'self'"},
    "updates": {"endpoint": "https://updates.example/feed", "pubkey": "KEY", "auto": true, "firstCheck": 5},
    "threads": true
  })");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->app, "main/index.html");
  EXPECT_EQ(config->name, "Glimmer");
  EXPECT_EQ(config->version, "2.1.0");
  EXPECT_TRUE(config->suite);
  EXPECT_EQ(config->account, false);
  // The file names X-Frame-Options first, yet it is expected second: the parsed headers are
  // ordered by name, and comparing vectors is sensitive to order.
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Security-Policy", "default-src 'self'"},
                                                                    {"X-Frame-Options", "DENY"}};
  EXPECT_EQ(config->headers, headers);
  ASSERT_TRUE(config->updates.has_value());
  EXPECT_EQ(config->updates->endpoint, "https://updates.example/feed");
  EXPECT_EQ(config->updates->pubkey, "KEY");
  EXPECT_TRUE(config->updates->automatic);
  EXPECT_EQ(config->updates->first_check, std::chrono::seconds(5));
  EXPECT_TRUE(config->threads);
  // An empty "updates" object still yields an updates value, with the first check after 30
  // seconds, whereas a null one counts as absent.
  EXPECT_EQ(parse_shell_config(R"({"updates": {}})")->updates->first_check, std::chrono::seconds(30));
}

// Null stands for "not given" only where a member allows it, as account and updates do here;
// "app": null makes the whole file invalid in the table further down.
TEST(ParseShellConfig, AbsentAndNullMembersKeepDefaults) {
  const auto config = parse_shell_config(R"({"account": null, "updates": null, "future": [1, {"x": 2}]})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->account, std::nullopt);
  EXPECT_EQ(config->updates.has_value(), false);
  EXPECT_EQ(config->app, "");
  EXPECT_FALSE(config->suite);
  EXPECT_FALSE(config->threads);
  // An account that was never set stays nullopt in the configuration and turns into true only when
  // the flags are made.
  EXPECT_TRUE(shell_flags(*config).account);
}

// Repetition is refused for known members only. Here "extra" is repeated at the top level and
// "other" inside updates, and the known members beside them are still read.
TEST(ParseShellConfig, UnknownMembersAreIgnoredEvenWhenRepeated) {
  const auto config = parse_shell_config(
      R"({"extra": 1, "name": "Known", "extra": "again", "updates": {"endpoint": "e", "other": 1, "other": 2}})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->name, "Known");
  ASSERT_TRUE(config->updates.has_value());
  EXPECT_EQ(config->updates->endpoint, "e");
}

TEST(ParseShellConfig, InvalidFileGivesNothing) {
  // One bad member voids the whole file; no partly filled configuration comes back. The firstCheck
  // rows show that it must be a whole number, with 0 and 3601 both outside the accepted range.
  const std::vector<std::string> cases = {
      R"([])",
      R"("name")",
      R"({"suite": "true"})",
      R"({"name": 5})",
      R"({"app": null})",
      R"({"account": "yes"})",
      R"({"threads": 1})",
      R"({"threads": true, "threads": true})",
      R"({"headers": {"X-A": "1", "X-B": 2}})",
      R"({"headers": ["X-A", "1"]})",
      R"({"updates": {"auto": "true"}})",
      R"({"updates": {"endpoint": 1}})",
      R"({"updates": []})",
      R"({"updates": {"firstCheck": 0}})",
      R"({"updates": {"firstCheck": 3601}})",
      R"({"updates": {"firstCheck": 1.5}})",
      R"({"updates": {"firstCheck": "5"}})",
      // A known member named twice, whatever the values.
      R"({"name": "A", "name": "A"})",
      R"({"updates": {"endpoint": "a", "endpoint": "b"}})",
      R"({"updates": {"endpoint": "a"}, "updates": {"endpoint": "a"}})",
      // A second document after the object.
      R"({"name": "A"} {"name": "B"})",
      R"({"name": "A"},)",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_shell_config(text).has_value(), false);
  }
}

TEST(ParseShellConfig, HeadersAreSortedByBytesOfTheirName) {
  // The names arrive as b, é, A, a. By bytes they sort as 0x41, 0x61, 0x62, 0xC3, so capitals
  // precede small letters and é, decoded from its JSON escape into two UTF-8 bytes, comes last.
  const auto config = parse_shell_config(R"({"headers": {"b": "2", "\u00e9": "4", "A": "1", "a": "3"}})");
  ASSERT_TRUE(config.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"a", "3"}, {"b", "2"}, {"\xC3\xA9", "4"}};
  EXPECT_EQ(config->headers, expected);
}

// TEST_F takes the suite's name from its fixture class, so each suite that needs a temporary
// directory derives its own empty class.
class LoadShellConfig : public TempDir {};

TEST_F(LoadShellConfig, ProblemsGiveDefaults) {
  write("bad.json", R"({"name": 1})");
  // Four ways to fail: no path at all, a file that does not exist, valid JSON with a member of the
  // wrong type, and a directory in place of a file. The loader returns a plain ShellConfig, so a
  // failure shows only as default values.
  for (const std::optional<std::string>& p :
       {std::optional<std::string>(), std::optional<std::string>(path("missing.json")),
        std::optional<std::string>(path("bad.json")), std::optional<std::string>(m_dir)}) {
    SCOPED_TRACE(p.value_or("(none)"));
    const ShellConfig config = load_shell_config(p);
    EXPECT_EQ(config.app, "");
    EXPECT_EQ(config.name, "");
    EXPECT_EQ(config.version, "");
    EXPECT_FALSE(config.suite);
    EXPECT_EQ(config.account, std::nullopt);
    EXPECT_TRUE(config.headers.empty());
    EXPECT_FALSE(config.updates.has_value());
  }
}

TEST_F(LoadShellConfig, ReadsTheFile) {
  write("shell.json", R"({"name": "From disk", "suite": true})");
  const ShellConfig config = load_shell_config(path("shell.json"));
  EXPECT_EQ(config.name, "From disk");
  EXPECT_TRUE(config.suite);
}

// ---- flags and names ----

TEST(ShellFlags, Script) {
  struct Case {
    std::optional<bool> account;
    bool suite;
    bool flag_account;
    std::string script;
  };
  // The script is compared as exact text, so a change in its spacing or member order fails here.
  // The first row has no account setting and still expects account:true.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, "window.__qsShellFlags=Object.freeze({account:true,suite:false});"},
      {false, true, false, "window.__qsShellFlags=Object.freeze({account:false,suite:true});"},
      {true, true, true, "window.__qsShellFlags=Object.freeze({account:true,suite:true});"},
  };
  for (const auto& c : cases) {
    ShellConfig config;
    config.account = c.account;
    config.suite = c.suite;
    const ShellFlags flags = shell_flags(config);
    EXPECT_EQ(flags.account, c.flag_account);
    EXPECT_EQ(flags.suite, c.suite);
    EXPECT_EQ(flags.script, c.script);
  }
}

TEST(DisplayName, NameElseProduct) {
  ShellConfig config;
  EXPECT_EQ(display_name(config, "Product"), "Product");
  config.name = "Configured";
  EXPECT_EQ(display_name(config, "Product"), "Configured");
}

// ---- locations ----

TEST(ShellJsonPath, BesideTheApplicationRoot) {
  // The file sits in the parent of the root: "/data/root/" loses its trailing slash and gives
  // "/data/shell.json", and the bare name "app" gives a relative "shell.json". Roots without a
  // parent give nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", std::nullopt},
      {"", std::nullopt},
      {"app", "shell.json"},
      {"/app", "/shell.json"},
      {"/opt/x/app", "/opt/x/shell.json"},
      {"/data/root/", "/data/shell.json"},
  };
  for (const auto& [root, expected] : cases) {
    SCOPED_TRACE(root);
    EXPECT_EQ(shell_json_path(root), expected);
  }
}

class AppRoot : public TempDir {};

TEST_F(AppRoot, InstalledApplicationWinsOverTheVariable) {
  // The page file is what marks an application as installed; the next test has the directory
  // without it, and there the variable wins.
  write("res/app/index.html", "<!doctype html>");
  EXPECT_EQ(app_root(path("res"), fake_env({{"TESSARIN_DESKTOP_ROOT", "/elsewhere"}})), path("res") + "/app");
}

TEST_F(AppRoot, VariableIsUsedAsItStandsWithoutAnInstalledApplication) {
  fs::create_directories(path("res/app"));
  // Even an empty value counts as set and is returned unchanged, unlike the XDG variables below,
  // where an empty value is ignored.
  for (const std::string value : {"/elsewhere/app/", "relative", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(app_root(path("res"), fake_env({{"TESSARIN_DESKTOP_ROOT", value}})), value);
  }
  // A directory named index.html is no page.
  fs::create_directories(path("res/app/index.html"));
  EXPECT_EQ(app_root(path("res"), fake_env({{"TESSARIN_DESKTOP_ROOT", "/v"}})), "/v");
}

// Nothing is created here, so the result is only a candidate path: callers get it even when no
// application exists there.
TEST_F(AppRoot, CandidateWithoutTheVariable) { EXPECT_EQ(app_root(path("res"), fake_env({})), path("res") + "/app"); }

class ResourceDir : public TempDir {};

TEST_F(ResourceDir, DevelopmentBuildUsesTheExecutablesDirectory) {
  fs::create_directories(path("build/bin"));
  fs::create_directories(path("lib/prod"));  // would match the installed layout otherwise
  EXPECT_EQ(resource_dir(path("build/bin/shell"), path("build"), "prod", fake_env({})), path("build/bin"));
  // A sibling sharing the build tree's name as a prefix is outside it.
  fs::create_directories(path("build2/bin"));
  // "build2" begins with "build", so comparing the paths as bare strings would wrongly take this
  // for a development build.
  EXPECT_EQ(resource_dir(path("build2/bin/shell"), path("build"), "prod", fake_env({})), "/usr/lib/prod");
}

TEST_F(ResourceDir, InstalledLayoutBesideTheExecutable) {
  fs::create_directories(path("bin"));
  fs::create_directories(path("lib/prod"));
  // The expected path is made canonical because the temporary directory may itself be reached
  // through a symbolic link.
  const std::string expected = fs::canonical(fs::path(m_dir) / "lib/prod").string();
  EXPECT_EQ(resource_dir(path("bin/prod"), path("build"), "prod", fake_env({{"APPDIR", "/appdir"}})), expected);
  // An empty build directory must not count as containing every path, or the result would be the
  // executable's own directory.
  EXPECT_EQ(resource_dir(path("bin/prod"), "", "prod", fake_env({})), expected);
}

TEST_F(ResourceDir, FallsBackToAppImageThenSystemLocation) {
  // Without lib/prod beside bin the installed layout can't match, which leaves APPDIR and then the
  // fixed system path.
  fs::create_directories(path("bin"));
  EXPECT_EQ(resource_dir(path("bin/prod"), path("build"), "prod", fake_env({{"APPDIR", "/tmp/.mount_x"}})),
            "/tmp/.mount_x/usr/lib/prod");
  EXPECT_EQ(resource_dir(path("bin/prod"), path("build"), "prod", fake_env({})), "/usr/lib/prod");
}

// A suite of its own, since GoogleTest does not allow TEST and TEST_F under one suite name.
// Without an executable path even a set APPDIR is not consulted.
TEST(ResourceDirNoExe, GivesNothing) {
  EXPECT_EQ(resource_dir(std::nullopt, "/build", "prod", fake_env({{"APPDIR", "/a"}})), std::nullopt);
}

TEST(UserDirs, XdgHomesWhenAbsoluteElseUnderHome) {
  struct Case {
    Env env;
    std::string data, config;
  };
  // Each variable is judged separately, falling back to its own default under HOME. The trailing
  // slash of "/xdg/config/" must not lead to a double slash in the result.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.id", "/home/u/.config/app.id"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg/data"}, {"XDG_CONFIG_HOME", "/xdg/config/"}},
       "/xdg/data/app.id",
       "/xdg/config/app.id"},
      // Relative or empty values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}},
       "/home/u/.local/share/app.id",
       "/home/u/.config/app.id"},
  };
  for (const auto& c : cases) {
    const EnvLookup env = fake_env(c.env);
    EXPECT_EQ(data_dir(env, "app.id"), c.data);
    EXPECT_EQ(config_dir(env, "app.id"), c.config);
  }
}

}  // namespace
}  // namespace shell
