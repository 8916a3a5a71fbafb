// The shell on a Wayland compositor (weston, headless): the page, the bridge, and the window
// state, which keeps sizes and modes while the compositor places the windows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.h"

extern char** environ;

namespace e2e {
namespace {

// A headless weston with its socket in the desktop's runtime folder, ended with the test.
class Weston {
 public:
  explicit Weston(const fs::path& log) : m_socket("wayland-e2e-" + std::to_string(getpid())) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return;
    m_path = fs::path(runtime) / m_socket;
    std::vector<std::string> args{"weston",
                                  "--backend=headless-backend.so",
                                  "--socket=" + m_socket,
                                  "--idle-time=0",
                                  "--no-config",
                                  "--width=1600",
                                  "--height=1000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, "weston", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Weston() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  bool ready() {
    return m_pid > 0 && eventually([&] { return fs::exists(m_path); }, 20s);
  }
  const std::string& socket() const { return m_socket; }

 private:
  std::string m_socket;
  fs::path m_path;
  pid_t m_pid = -1;
};

class Wayland : public ShellTest {
 protected:
  Shell::Options on_wayland() {
    Shell::Options options;
    options.env["WAYLAND_DISPLAY"] = weston.socket();
    options.env["GDK_BACKEND"] = "wayland";
    options.unset_env = {"DISPLAY"};
    return options;
  }
  // The shell ends before its compositor does.
  void TearDown() override {
    if (shell) shell->stop();
  }
  Weston weston{box.dir / "weston.log"};
};

TEST_F(Wayland, ShowsThePageAnswersTheBridgeAndKeepsTheSizeButNotAPosition) {
  ASSERT_TRUE(weston.ready()) << read_text(box.dir / "weston.log");
  box.write_app(server);
  box.place_main_window();  // saved on X11: at (120, 90), 1000 x 700, not maximized
  ASSERT_TRUE(launch(on_wayland()));
  // Shown: the page is visible and draws frames.
  Json got = main().eval(R"(
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const i = await tessarinDesktop.info();
    return [document.visibilityState, i.windowId, i.platform, innerWidth];)");
  EXPECT_EQ(got, Json::parse(R"(["visible","main","linux",1000])"));

  // Ended as the session ends it; the compositor's placement is not written over the saved one.
  shell->stop();
  const auto status = shell->wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell->stderr_text();
  const Json state = Json::parse(read_text(box.window_state_file()));
  EXPECT_EQ(state["main"]["width"], 1000) << state.dump();
  EXPECT_EQ(state["main"]["height"], 700) << state.dump();
  EXPECT_EQ(state["main"]["maximized"], false);
  EXPECT_EQ(state["main"]["x"], 120) << state.dump();
  EXPECT_EQ(state["main"]["y"], 90) << state.dump();
}

TEST_F(Wayland, AFirstRunIsMaximizedAndSavesNoPosition) {
  ASSERT_TRUE(weston.ready()) << read_text(box.dir / "weston.log");
  box.write_app(server);
  ASSERT_TRUE(launch(on_wayland()));
  EXPECT_TRUE(eventually([&] { return main().eval("return innerWidth") == 1600; }))
      << main().eval("return [innerWidth, innerHeight]");
  shell->stop();
  const Json state = Json::parse(read_text(box.window_state_file()));
  EXPECT_EQ(state["main"]["maximized"], true) << state.dump();
  EXPECT_EQ(state["main"]["width"], 1440);
  EXPECT_FALSE(state["main"].contains("x")) << state.dump();
}

}  // namespace
}  // namespace e2e
