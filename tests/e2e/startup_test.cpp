// Start-up, the main window, single instance and the window-state file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Startup, FirstRunOpensMaximizedMainWindowTitledWithTheDisplayName) {
  Server server;
  Sandbox box;
  box.write_app(server);
  box.write_shell_json(R"({"name":"Inkwell Demo"})");
  Shell shell(box);
  ASSERT_TRUE(server.wait_for_channel("main")) << shell.stderr_text();
  // The page's own title would replace the display name; this page keeps "Fixture" until
  // changed, so look the window up while it still has the built title or the page's.
  auto main = wait_for_window("^(Inkwell Demo|Fixture)$");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->maximized);
  screenshot(box.dir / "first-run.png");

  Page page = server.page("main");
  EXPECT_EQ(page.eval("return location.href"), "tessarin://localhost/index.html");
}

}  // namespace
}  // namespace e2e
