// The .deb as a person installs it: unpacked into a temporary root, its program starts on the
// desktop, finds its resources and icon beside itself, shows the page and answers the bridge. The
// suite edition's .deb installs beside it and opens its hub.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

class Package : public ShellTest {};

fs::path deb_in(const fs::path& folder) {
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  EXPECT_FALSE(deb.empty()) << "no .deb in " << folder;
  return deb;
}

testing::AssertionResult unpack(const fs::path& deb, const fs::path& root) {
  std::string output;
  if (run_command("dpkg -x '" + deb.string() + "' '" + root.string() + "' 2>&1", &output) != 0) {
    return testing::AssertionFailure() << output;
  }
  return testing::AssertionSuccess();
}

// What a package puts on the disk, but for folders.
std::set<std::string> files_of(const fs::path& deb) {
  std::string listing;
  run_command("dpkg-deb -c '" + deb.string() + "' | awk '$1 !~ /^d/ { print $6 }'", &listing);
  std::set<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) files.insert(line);
  return files;
}

TEST_F(Package, TheUnpackedProgramShowsThePageAndAnswersTheBridge) {
  const fs::path deb = deb_in(SHELL_PACKAGE_DIR);
  ASSERT_FALSE(deb.empty());
  const fs::path root = box.dir / "root";
  ASSERT_TRUE(unpack(deb, root));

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
  EXPECT_TRUE(eventually(
      [&] {
        run_command("xprop -id " + window->id + " -notype 32c _NET_WM_ICON | head -c 100", &icon);
        return icon.rfind("_NET_WM_ICON = ", 0) == 0;
      },
      10s))
      << "the packaged icon was not found: " << icon;
  screenshot(box.dir / "package.png");
}

// The suite edition is a package of its own that installs beside the single-application edition:
// no file in common, its own program, application id and launcher entry, and its hub.
TEST_F(Package, TheSuiteEditionInstallsBesideTheSingleEditionAndOpensItsHub) {
  const fs::path single = deb_in(SHELL_PACKAGE_DIR), suite = deb_in(SHELL_SUITE_PACKAGE_DIR);
  ASSERT_FALSE(single.empty() || suite.empty());
  const std::set<std::string> single_files = files_of(single), suite_files = files_of(suite);
  ASSERT_GT(suite_files.size(), 10u);
  std::vector<std::string> shared;
  std::set_intersection(single_files.begin(), single_files.end(), suite_files.begin(), suite_files.end(),
                        std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << "both packages carry " << shared.front();

  const fs::path root = box.dir / "root";
  ASSERT_TRUE(unpack(single, root));
  ASSERT_TRUE(unpack(suite, root));
  const fs::path program = root / "usr/bin/orrery";
  const fs::path resources = root / "usr/lib/Orrery";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/bin" / SHELL_EXECUTABLE_NAME));
  EXPECT_EQ(Json::parse(read_text(resources / "shell.json")).value("suite", false), true);
  const std::string entry = read_text(root / "usr/share/applications/app.tessarin.Orrery.desktop");
  EXPECT_NE(entry.find("\nExec=orrery %F\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=app.tessarin.Orrery\n"), std::string::npos) << entry;

  {
    // The hub as it is packaged, as a person sees it.
    Shell hub(box, {.binary = program});
    auto window = wait_for_window("^Orrery$", 30s);
    ASSERT_TRUE(window) << hub.stderr_text();
    // Until its page has drawn (more than a plain sheet), as far as the first keyring read lets it.
    const fs::path shot = box.shots() / "installed-suite-hub.png";
    EXPECT_TRUE(eventually(
        [&] {
          screenshot(shot);
          std::string deviation;
          run_command("convert '" + shot.string() + "' -crop " + std::to_string(window->width) + "x" +
                          std::to_string(window->height) + "+" + std::to_string(window->x) + "+" +
                          std::to_string(window->y) + " -format '%[fx:standard_deviation]' info: 2>/dev/null",
                      &deviation);
          return std::atof(deviation.c_str()) > 0.03;
        },
        30s))
        << "the hub's page did not draw";
    hub.stop();
  }

  // The hub opens the suite's applications (which a single-application edition refuses).
  fs::remove_all(resources / "app");
  fs::create_directory_symlink(box.root(), resources / "app");
  box.write_app(server, "", {}, "Hub");
  box.write(box.root() / "apps/glimmerstave/index.html", app_page("Glimmer"));
  ASSERT_TRUE(launch({.binary = program}));
  EXPECT_EQ(main().eval("const i = await tessarinDesktop.info(); return [i.app, i.windowId]"),
            Json::parse(R"(["orrery","main"])"));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.windows.open({app: 'glimmerstave'})).id"), "app-glimmerstave-1");
  EXPECT_TRUE(wait_for_window("^Glimmer$"));
}

}  // namespace
}  // namespace e2e
