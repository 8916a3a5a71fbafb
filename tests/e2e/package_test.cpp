// The .deb as a person installs it: unpacked into a temporary root, its program starts on the
// desktop, finds its resources and icon beside itself, shows the page and answers the bridge.

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

class Package : public ShellTest {};

TEST_F(Package, TheUnpackedProgramShowsThePageAndAnswersTheBridge) {
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(SHELL_PACKAGE_DIR)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << "no .deb in " << SHELL_PACKAGE_DIR;
  const fs::path root = box.dir / "root";
  std::string output;
  ASSERT_EQ(run_command("dpkg -x '" + deb.string() + "' '" + root.string() + "' 2>&1", &output), 0) << output;

  const fs::path program = root / "usr/bin" / SHELL_EXECUTABLE_NAME;
  const fs::path resources = root / "usr/lib" / SHELL_PRODUCT_NAME;
  ASSERT_TRUE(fs::is_regular_file(program));
  ASSERT_TRUE(fs::is_regular_file(resources / "app/index.html"));
  // The packaged application gives way to a fixture page that reports to the test; the packaged
  // shell.json beside it stays.
  fs::remove_all(resources / "app");
  fs::create_directory_symlink(box.root(), resources / "app");
  box.write_app(server);

  Shell::Options options;
  options.binary = program;
  ASSERT_TRUE(launch(options));
  Json info = main().eval("const i = await tessarinDesktop.info(); return [i.app, i.shell, i.windowId]");
  EXPECT_EQ(info, Json::parse(R"(["glimmerstave","0.4.0","main"])"));
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  // The icon comes once the first page is up.
  std::string icon;
  EXPECT_TRUE(eventually([&] {
    run_command("xprop -id " + window->id + " -notype 32c _NET_WM_ICON | head -c 100", &icon);
    return icon.rfind("_NET_WM_ICON = ", 0) == 0;
  }, 10s)) << "the packaged icon was not found: " << icon;
  screenshot(box.dir / "package.png");
}

}  // namespace
}  // namespace e2e
