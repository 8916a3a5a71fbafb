// Start-up, the main window, single instance, the window-state file and start-up failures.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class Startup : public ShellTest {};

Json window_state(const Sandbox& box) {
  const std::string text = read_text(box.window_state_file());
  return text.empty() ? Json() : Json::parse(text);
}

TEST_F(Startup, FirstRunOpensMaximizedMainWindowTitledWithTheDisplayName) {
  box.write_app(server, "", {}, /*title=*/"");
  box.write_shell_json(R"({"name":"Inkwell Demo"})");
  ASSERT_TRUE(launch());
  Page page = server.page("main");
  EXPECT_EQ(page.eval("return location.href"), "tessarin://localhost/index.html");
  auto main = wait_for_window("^Inkwell Demo$");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->maximized);
  screenshot(box.dir / "first-run.png");
  shell->stop();
  EXPECT_TRUE(shell->wait(5s));
  // Saved: maximized, and the normal size it returns to when un-maximized.
  Json state = window_state(box);
  ASSERT_TRUE(state.contains("main")) << state.dump();
  EXPECT_EQ(state["main"]["maximized"], true);
  EXPECT_EQ(state["main"]["width"], 1440);
  EXPECT_EQ(state["main"]["height"], 900);
}

TEST_F(Startup, WithoutAShellJsonTheTitleIsTheProductName) {
  box.write_app(server, "", {}, /*title=*/"");
  ASSERT_TRUE(launch());
  EXPECT_TRUE(wait_for_window(std::string("^") + SHELL_PRODUCT_NAME + "$"));
}

TEST_F(Startup, RestoresThePlacementAndSavesOnceAfterAMoveBurst) {
  box.write_app(server);
  box.place_main_window();
  ASSERT_TRUE(launch());
  auto main = wait_for_window("^Fixture$");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->maximized);
  EXPECT_EQ(main->width, 1000);
  EXPECT_EQ(main->height, 700);
  EXPECT_NEAR(main->x, 120, 12);
  EXPECT_NEAR(main->y, 90, 40);  // the window manager's frame lies above the content

  // Move it continuously for two seconds: nothing is written until the moving stops.
  const fs::path file = box.window_state_file();
  const std::string before = read_text(file);
  for (int i = 0; i < 20; ++i) {
    run_command("xdotool windowmove " + main->id + " " + std::to_string(200 + i * 10) + " 150");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(read_text(file), before) << "written while the window was still moving";
  }
  ASSERT_TRUE(eventually([&] { return read_text(file) != before; }, 5s)) << "not written after the move";
  const std::string after = read_text(file);
  Json state = Json::parse(after);
  EXPECT_EQ(state["main"]["maximized"], false);
  EXPECT_GT(state["main"]["x"].get<int>(), 350);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_text(file), after) << "written more than once";

  // Moved once more and closed at once, before the delayed save: the shell writes at exit.
  run_command("xdotool windowmove " + main->id + " 640 160");
  ASSERT_TRUE(eventually([&] {
    auto now = window_info(main->id);
    return now && std::abs(now->x - 640) <= 12;
  }));
  run_command("xdotool windowactivate --sync " + main->id + " key --clearmodifiers alt+F4");
  auto status = shell->wait(10s);
  ASSERT_TRUE(status) << "closing the main window did not end the shell";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell->stderr_text();
  state = window_state(box);
  EXPECT_NEAR(state["main"]["x"].get<int>(), 640, 12) << state.dump();

  // The next start puts it back where it was left.
  Shell again(box);
  ASSERT_TRUE(server.wait_for_channel("main"));
  auto back = wait_for_window("^Fixture$");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->maximized);
  EXPECT_NEAR(back->x, 640, 12);
}

TEST_F(Startup, TheMainWindowKeepsItsMinimumSize) {
  box.write_app(server);
  box.place_main_window();
  ASSERT_TRUE(launch());
  auto main = wait_for_window("^Fixture$");
  ASSERT_TRUE(main);
  run_command("xdotool windowsize " + main->id + " 500 300");
  std::this_thread::sleep_for(500ms);
  auto now = window_info(main->id);
  ASSERT_TRUE(now);
  EXPECT_GE(now->width, 960);
  EXPECT_GE(now->height, 600);
  EXPECT_EQ(server.page("main").eval("return [innerWidth >= 960, innerHeight >= 600]"), Json::parse("[true,true]"));
}

TEST_F(Startup, ASecondLaunchHandsOverAndEnds) {
  box.write_app(server, "", {{"popup.html", "<title>Other</title><p>other</p>"}});
  box.place_main_window();
  ASSERT_TRUE(launch());
  auto main = wait_for_window("^Fixture$");
  ASSERT_TRUE(main);
  // Another window of the shell takes the focus; the main window is then minimised.
  server.page("main").open_popup("popup.html", "width=500,height=400");
  auto other = wait_for_window("^Other$");
  ASSERT_TRUE(other);
  // Settled before the second launch: the main window hidden, the focus on the other window.
  run_command("xdotool windowminimize " + main->id);
  ASSERT_TRUE(eventually([&] {
    std::string state;
    run_command("xprop -id " + main->id + " _NET_WM_STATE", &state);
    return state.find("_NET_WM_STATE_HIDDEN") != std::string::npos && active_window() == other->id;
  }));

  Shell second(box);
  auto status = second.wait(20s);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.stderr_text();
  EXPECT_TRUE(eventually([&] { return active_window() == main->id; })) << "the main window did not come forward";
  EXPECT_EQ(find_windows("^Fixture$").size(), 1u);
  EXPECT_TRUE(shell->running());
}

TEST_F(Startup, WithoutASessionBusEveryLaunchRunsItsOwnShell) {
  box.write_app(server);
  Shell::Options options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (box.dir / "no-bus").string();
  Shell first(box, options);
  ASSERT_TRUE(server.wait_for_channel("main")) << first.stderr_text();
  Shell second(box, options);
  EXPECT_TRUE(eventually([&] { return find_windows("^Fixture$").size() == 2; }, 20s));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

// Docks group the windows under the desktop entry (StartupWMClass, the application id) and show
// its icon: the main window and the pages' own pop-ups alike.
TEST_F(Startup, EveryWindowCarriesTheApplicationIdAsItsClassAndTheIcon) {
  box.write_app(server, "", {{"popup.html", "<title>Other</title><p>other</p>"}});
  box.place_main_window();
  ASSERT_TRUE(launch());
  auto main = wait_for_window("^Fixture$");
  ASSERT_TRUE(main);
  server.page("main").open_popup("popup.html", "width=500,height=400");
  auto other = wait_for_window("^Other$");
  ASSERT_TRUE(other);
  const std::string entry = read_text(fs::path(SHELL_BUILD_DIR) / "packaging" / (SHELL_APP_ID ".desktop"));
  ASSERT_NE(entry.find(std::string("\nStartupWMClass=") + SHELL_APP_ID + "\n"), std::string::npos) << entry;
  for (const WindowInfo& w : {*main, *other}) {
    std::string wm_class, icon;
    run_command("xprop -id " + w.id + " WM_CLASS", &wm_class);
    EXPECT_EQ(wm_class, std::string("WM_CLASS(STRING) = \"") + SHELL_APP_ID + "\", \"" + SHELL_APP_ID + "\"\n");
    // The icon as pixels, at the sizes the theme has: width, height, then ARGB words. It comes
    // once the first page is up.
    EXPECT_TRUE(eventually(
        [&] {
          run_command("xprop -id " + w.id + " -notype 32c _NET_WM_ICON | head -c 200", &icon);
          return icon.rfind("_NET_WM_ICON = ", 0) == 0;
        },
        10s))
        << w.title << ": no icon: " << icon;
  }
}

// The engine's web inspector (Ctrl+Shift+I, or "Inspect Element" in the context menu) opens only
// in a run started with TESSARIN_DESKTOP_INSPECTOR=1.
TEST_F(Startup, TheInspectorOpensOnlyInARunThatAsksForIt) {
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"TESSARIN_DESKTOP_INSPECTOR", "1"}}}));
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  // The context menu's last entry is "Inspect Element".
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " mousemove --window " + window->id +
                        " 200 200 click 3 sleep 1 key Up Return"),
            0);
  auto inspector = wait_for_window("Web Inspector", 20s);
  ASSERT_TRUE(inspector) << "no inspector";
  EXPECT_NE(inspector->id, window->id) << "the inspector has a window of its own";
  run_command("xdotool windowclose " + inspector->id);
  EXPECT_TRUE(eventually([] { return find_windows("Web Inspector").empty(); }));
  // And the shortcut browsers use.
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " key ctrl+shift+i"), 0);
  EXPECT_TRUE(wait_for_window("Web Inspector", 20s)) << "Ctrl+Shift+I opened no inspector";
}

// A page's pop-up answers the inspector's keys as the application's windows do.
TEST_F(Startup, APopUpOpensTheInspectorWithTheSameKeys) {
  box.write_app(server, "", {{"popup.html", "<title>Other</title><p>pop-up</p>"}});
  ASSERT_TRUE(launch({.env = {{"TESSARIN_DESKTOP_INSPECTOR", "1"}}}));
  ASSERT_TRUE(wait_for_window("^Fixture$"));
  main().open_popup("popup.html", "width=500,height=400");
  auto popup = wait_for_window("^Other$");
  ASSERT_TRUE(popup);
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + popup->id + " key ctrl+shift+i"), 0);
  EXPECT_TRUE(wait_for_window("Web Inspector", 20s)) << "Ctrl+Shift+I opened no inspector for the pop-up";
}

TEST_F(Startup, TheInspectorIsOffByDefault) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " key ctrl+shift+i"), 0);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(find_windows("Web Inspector").empty()) << "the inspector opened";
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
}

TEST_F(Startup, AFailedStartIsReportedAndAborts) {
  box.write_app(server);
  // A copy of the shell outside the build tree finds no installed resources, so its windows
  // would have no way to reach the shell.
  const fs::path copy = box.dir / "bin/shell-copy";
  fs::copy_file(shell_binary(), copy);
  Shell::Options options;
  options.binary = copy;
  shell = std::make_unique<Shell>(box, options);
  auto status = shell->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
  EXPECT_NE(shell->stderr_text().find("Tessarin desktop shell failed to start: "), std::string::npos)
      << shell->stderr_text();
  EXPECT_TRUE(find_windows("^Fixture$").empty());
  EXPECT_FALSE(fs::exists(box.window_state_file()));
}

// Without XDG_RUNTIME_DIR (su, some ssh and container sessions) GLib keeps runtime files in the
// cache folder, and the engine its bus sockets with them: below a home of 60 bytes their paths
// would pass the length a socket's path may have. The shell starts with its pages in the
// sandbox all the same, in a runtime folder of its own that only the person can enter, also
// where something else already has the folder's usual name. The person's browser gets the
// environment the person had.
class LongHomeWithoutRuntimeFolder : public ShellTest, public testing::WithParamInterface<std::string> {};

TEST_P(LongHomeWithoutRuntimeFolder, StartsSandboxedInAPrivateRuntimeFolder) {
  ASSERT_LT(box.dir.string().size(), 50u);
  const fs::path home = box.dir / std::string(60 - box.dir.string().size() - 1, 'h');
  ASSERT_EQ(home.string().size(), 60u);
  fs::create_directories(home);
  const fs::path tmp = box.dir / "tmp";
  const fs::path usual = tmp / (std::string(SHELL_APP_ID) + "-" + std::to_string(::getuid()));
  const fs::path elsewhere = box.dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(tmp);
  if (GetParam() == "ALink") fs::create_directory_symlink(elsewhere, usual);
  if (GetParam() == "AnotherUsersFolder") {
    fs::create_directory(usual);
    ASSERT_EQ(::chown(usual.c_str(), 4321, 4321), 0);
    fs::permissions(usual, fs::perms::all);
  }
  if (GetParam() == "AFile") box.write(usual, "");
  if (GetParam() == "OwnFolderOthersMayEnter") {
    fs::create_directory(usual);
    fs::permissions(usual, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  box.write_app(server,
                "<a href='https://example.org/' style='position: fixed; left: 0; top: 0; font-size: 60px'>web</a>");
  // The desktop's default browser records what it was started with.
  const fs::path seen = box.dir / "browser-env.txt";
  box.write("bin/record-url",
            "#!/bin/sh\nfor v in XDG_RUNTIME_DIR XDG_CACHE_HOME WEBKIT_A11Y_BUS_ADDRESS; do\n" +
                std::string(R"sh(  printenv "$v" > /dev/null && echo "$v=$(printenv "$v")" || echo "$v=unset")sh") +
                "\ndone >> '" + seen.string() + "'\necho \"$1\" >> '" + box.opened_urls().string() + "'\n");
  ASSERT_TRUE(launch({.env = {{"HOME", home.string()}, {"TMPDIR", tmp.string()}},
                      .unset_env = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}}));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main") << shell->stderr_text();
  EXPECT_EQ(shell->stderr_text().find("without the engine's sandbox"), std::string::npos) << shell->stderr_text();
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t p : processes) EXPECT_NE(mount_namespace(p), mount_namespace(shell->pid())) << "web process " << p;

  // The runtime folder the engine made its sockets in: the usual one where it was free, else
  // another; never the place a link leads to, nor another user's folder.
  std::vector<fs::path> used;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (fs::exists(entry.path() / "webkitgtk")) used.push_back(entry.path());
  }
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0] == usual, GetParam() == "Nothing") << used[0];
  EXPECT_FALSE(fs::is_symlink(used[0]));
  struct stat st {};
  ASSERT_EQ(::lstat(used[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " mousemove --window " + window->id +
                        " 30 30 click 1"),
            0);
  ASSERT_TRUE(eventually([&] { return !box.read_opened_urls().empty(); })) << "the link did not open";
  EXPECT_EQ(read_text(seen), "XDG_RUNTIME_DIR=unset\nXDG_CACHE_HOME=unset\nWEBKIT_A11Y_BUS_ADDRESS=unset\n");

  shell->stop();
  const auto status = shell->wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << shell->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(WhatHasTheName, LongHomeWithoutRuntimeFolder,
                         testing::Values("Nothing", "ALink", "AnotherUsersFolder", "AFile", "OwnFolderOthersMayEnter"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A runtime folder the session set is the person's (the display's and the sound server's sockets
// are found there): one too long for the engine's sockets leaves the pages without the sandbox,
// said in one line, rather than the program ending.
TEST_F(Startup, ARuntimeFolderTooLongForSocketsLeavesTheSandboxOffWithANotice) {
  const fs::path runtime = box.dir / std::string(100, 'r');
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"XDG_RUNTIME_DIR", runtime.string()}}}));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  const std::string said = shell->stderr_text();
  const std::string notice =
      "Tessarin desktop shell: web content runs without the engine's sandbox: the runtime "
      "folder's path (XDG_RUNTIME_DIR, " +
      runtime.string() + ") is too long for the engine's bus sockets\n";
  EXPECT_NE(said.find(notice), std::string::npos) << said;
  EXPECT_EQ(said.find(notice), said.rfind(notice)) << said;
}

// The shell's own files replaced by what never ends (a FIFO no one writes to, a link to
// /dev/zero): the shell starts all the same, on its defaults, says so once for each file and
// leaves each as it is.
class StateFileInPlace : public ShellTest, public testing::WithParamInterface<std::string> {};

TEST_P(StateFileInPlace, StartsOnTheDefaultsAndLeavesTheFileAsItIs) {
  box.write_app(server);
  const std::vector<fs::path> files = {box.data_dir() / "grants.json", box.data_dir() / "updates.json",
                                       box.window_state_file()};
  for (const fs::path& file : files) {
    fs::create_directories(file.parent_path());
    if (GetParam() == "fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else fs::create_symlink("/dev/zero", file);
  }
  ASSERT_TRUE(launch());
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window) << shell->stderr_text();
  EXPECT_TRUE(window->maximized) << "a first run's window";
  screenshot(box.shots() / ("state-file-" + GetParam() + ".png"));
  // A choice made now holds for this run only.
  EXPECT_EQ(main().eval("return await tessarinDesktop.updates.setAuto(true)"),
            Json::parse(R"({"available":false,"auto":false})"));
  shell->stop();
  const auto status = shell->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string said = shell->stderr_text();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string line = "Tessarin desktop shell: " + file.string() + " is not read (not a regular file but " +
                             (GetParam() == "fifo" ? "a FIFO" : "a device") +
                             "): the defaults hold and the file is left as it is\n";
    const size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once";
    const fs::file_status st = fs::symlink_status(file);
    EXPECT_EQ(st.type(), GetParam() == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateFileInPlace, testing::Values("fifo", "zero"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The desktop, a service manager or a terminal ends the shell with a signal: it ends as when its
// last window is closed, keeping the move made just before (within the delayed save's wait).
class EndSignal : public ShellTest, public testing::WithParamInterface<int> {};

TEST_P(EndSignal, EndsCleanlyAndSavesTheWindowState) {
  box.write_app(server);
  box.place_main_window();
  ASSERT_TRUE(launch());
  auto main = wait_for_window("^Fixture$");
  ASSERT_TRUE(main);
  run_command("xdotool windowmove " + main->id + " 520 210");
  ASSERT_TRUE(eventually([&] {
    auto now = window_info(main->id);
    return now && std::abs(now->x - 520) <= 12;
  }));
  ASSERT_EQ(::kill(shell->pid(), GetParam()), 0);
  auto status = shell->wait(10s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << shell->stderr_text();
  const Json state = window_state(box);
  ASSERT_TRUE(state.contains("main")) << state.dump();
  EXPECT_NEAR(state["main"]["x"].get<int>(), 520, 12) << state.dump();
  EXPECT_EQ(state["main"]["width"], 1000);
  EXPECT_EQ(state["main"]["maximized"], false);
}

// A download's Save dialog waits for the person in a loop of its own; the end does not wait for
// that answer.
TEST_F(Startup, ASignalEndsTheShellWhileADialogIsOpen) {
  box.write_app(server);
  box.place_main_window();
  ASSERT_TRUE(launch());
  main().start_download("text", "report.txt");
  ASSERT_TRUE(wait_for_window("^Save$"));
  ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
  auto status = shell->wait(10s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << shell->stderr_text();
  EXPECT_EQ(window_state(box)["main"]["width"], 1000);
  EXPECT_FALSE(fs::exists(box.home() / "report.txt"));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace e2e
