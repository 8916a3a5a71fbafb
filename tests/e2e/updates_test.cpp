// Updates end to end: the real shell asks a real HTTPS feed on loopback (a test authority,
// trusted through SSL_CERT_FILE), packages signed by the minisign program with a key made here,
// the native dialogs answered with keystrokes, and an AppImage replaced and restarted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "harness.h"
#include "services.h"

namespace e2e {
namespace {

std::string base64_of(const fs::path& file) {
  std::string out;
  run_command("base64 -w0 '" + file.string() + "'", &out);
  return out;
}

class Updates : public ShellTest {
 protected:
  void SetUp() override {
    box.write_app(server);
    fs::create_directories(www());
    for (const std::string key : {"key", "other"}) {
      ASSERT_EQ(run_command("minisign -G -W -p '" + (work.path() / (key + ".pub")).string() + "' -s '" +
                            (work.path() / (key + ".sec")).string() + "' >/dev/null 2>&1"),
                0);
    }
  }

  fs::path www() const { return work.path() / "www"; }
  std::string feed_url() const { return "https://127.0.0.1:" + std::to_string(stand_in.https_port()); }

  // shell.json with a feed at /feed.json that is told the running program's version and kind;
  // `extra` members follow the feed's own.
  void write_feed_config(bool automatic = false, const std::string& extra = "") {
    box.write_shell_json(
        R"({"updates":{"endpoint":")" + feed_url() +
        R"(/feed.json?v={{current_version}}&p={{target}}-{{arch}}-%7B%7Bbundle_type%7D%7D","pubkey":")" +
        base64_of(work.path() / "key.pub") + R"(","auto":)" + (automatic ? "true" : "false") + extra + "}}");
  }

  // Puts a package in the feed's folder, signed with `key` ("key" or "other").
  void publish(const std::string& name, const std::string& content, const std::string& version,
               const std::string& key = "key") {
    box.write(www() / name, content);
    ASSERT_EQ(
        run_command("minisign -S -s '" + (work.path() / (key + ".sec")).string() + "' -m '" + (www() / name).string() +
                    "' -x '" + (work.path() / (name + ".minisig")).string() + "' >/dev/null 2>&1"),
        0);
    const Json package = {{"url", feed_url() + "/" + name},
                          {"signature", base64_of(work.path() / (name + ".minisig"))}};
    Json feed = {{"version", version},
                 {"notes", "fixes"},
                 {"pub_date", "2026-12-01T10:00:00Z"},
                 {"platforms", {{"linux-x86_64-appimage", package}, {"linux-x86_64", package}}}};
    box.write(www() / "feed.json", feed.dump());
  }

  // The running program as an AppImage: a copy of the shell that finds its resources through
  // APPDIR, as it would inside a mounted image.
  Shell::Options appimage_options() {
    const fs::path image = box.dir / "apps/Glimmerstave.AppImage";
    if (!fs::exists(image)) {
      fs::create_directories(image.parent_path());
      fs::copy_file(shell_binary(), image);
      fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
      const fs::path resources = box.dir / "appdir/usr/lib" / SHELL_PRODUCT_NAME;
      fs::create_directories(resources);
      fs::create_directory_symlink(shell_binary().parent_path() / "webext", resources / "webext");
    }
    Shell::Options options = base_options();
    options.binary = image;
    options.env["APPIMAGE"] = image.string();
    options.env["APPDIR"] = (box.dir / "appdir").string();
    return options;
  }
  fs::path image() const { return box.dir / "apps/Glimmerstave.AppImage"; }

  Shell::Options base_options() const {
    Shell::Options options;
    options.env["SSL_CERT_FILE"] = certificates.ca.string();
    options.unset_env = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
    return options;
  }

  // Starts a check in the page without waiting for it, so the page can run other scripts while
  // the check's dialog is open; finish_check() waits for its outcome.
  void start_check(Page page) {
    page.eval(
        "window.__check = tessarinDesktop.updates.check().then((value) => ({ok: true, value}),"
        " (e) => ({ok: false, error: e.message, code: e.code})); return null");
  }
  Json finish_check(Page page) { return page.eval("return await window.__check", 60s); }

  // Answers the open dialog with a key, as a person would.
  testing::AssertionResult press_in_dialog(const std::string& title, const std::string& key,
                                           const std::string& shot = "") {
    auto dialog = wait_for_window("^" + title + "$");
    if (!dialog) return testing::AssertionFailure() << "no dialog titled " << title;
    if (!shot.empty()) screenshot(box.dir / shot);
    run_command("xdotool windowactivate --sync " + dialog->id + " key --clearmodifiers " + key);
    if (!eventually([&] { return find_windows("^" + title + "$").empty(); }))
      return testing::AssertionFailure() << "the dialog stayed open";
    return testing::AssertionSuccess();
  }

  Json requests_to(const std::string& prefix) const {
    Json out = Json::array();
    for (const Json& r : stand_in.requests()) {
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  test_support::WorkDir work;
  test_support::TestCertificates certificates = test_support::make_certificates(work.path(), {"localhost"});
  test_support::StandIn stand_in{certificates, work.path(), {.service = false, .root = work.path() / "www"}};
};

TEST_F(Updates, WithoutAFeedNothingIsCheckedButTheChoiceIsKept) {
  box.write_shell_json(R"({"updates":{"endpoint":"http://127.0.0.1/feed","pubkey":"KEY","auto":true}})");
  ASSERT_TRUE(launch(base_options()));
  Page page = main();
  EXPECT_EQ(page.eval("return await tessarinDesktop.updates.status()"),
            Json::parse(R"({"available":false,"auto":false})"));
  EXPECT_EQ(page.eval("return await tessarinDesktop.updates.check()"), "off");
  EXPECT_EQ(page.eval("return await tessarinDesktop.updates.setAuto(true)"),
            Json::parse(R"({"available":false,"auto":false})"));
  EXPECT_EQ(read_text(box.data_dir() / "updates.json"), R"({"auto":true})");
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(Updates, TheChoiceOverridesTheBuildDefaultAndLastsAcrossRuns) {
  write_feed_config(/*automatic=*/true);
  ASSERT_TRUE(launch(base_options()));
  EXPECT_EQ(main().eval("return await tessarinDesktop.updates.status()"),
            Json::parse(R"({"available":true,"auto":true})"));
  EXPECT_EQ(main().eval("return await tessarinDesktop.updates.setAuto(false)"),
            Json::parse(R"({"available":true,"auto":false})"));
  EXPECT_EQ(read_text(box.data_dir() / "updates.json"), R"({"auto":false})");
  shell->stop();
  // A new channel: the stopped page's last poll may still be waiting for a job.
  box.write_page(server, "index.html", "again");
  shell = std::make_unique<Shell>(box, base_options());
  ASSERT_TRUE(server.wait_for_channel("again"));
  EXPECT_EQ(server.page("again").eval("return await tessarinDesktop.updates.status()"),
            Json::parse(R"({"available":true,"auto":false})"));
}

TEST_F(Updates, NothingNewerIsCurrentWithTheNoUpdateDialog) {
  write_feed_config();
  stand_in.override_next({{"path", "/feed.json"}, {"status", 204}, {"times", 1}});
  ASSERT_TRUE(launch(base_options()));
  EXPECT_EQ(main().eval("return await tessarinDesktop.updates.check()", 30s), "current");
  EXPECT_TRUE(press_in_dialog("No update", "Return", "no-update.png"));
  const Json feed = requests_to("/feed.json");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0]["path"], "/feed.json?v=0.4.0&p=linux-x86_64-unknown");
  EXPECT_EQ(feed[0]["headers"]["accept"], "application/json");

  // The same version, and an older one, are not offered.
  for (const char* version : {"0.4.0", "0.3.9"}) {
    publish("pkg", "x", version);
    EXPECT_EQ(main().eval("return await tessarinDesktop.updates.check()", 30s), "current");
    EXPECT_TRUE(press_in_dialog("No update", "Return"));
  }
}

// The build's shell.json sets how long after start-up the check runs (half a minute unless it
// says otherwise): here 4 seconds.
TEST_F(Updates, WithAutomaticChecksOnOneQuietCheckRunsAtTheConfiguredTimeAfterStart) {
  write_feed_config(/*automatic=*/true, R"(,"firstCheck":4)");
  stand_in.override_next({{"path", "/feed.json"}, {"status", 204}});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch(base_options()));
  ASSERT_TRUE(eventually([&] { return !requests_to("/feed.json").empty(); }, 20s)) << "no check";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  // Nothing is shown for it, and it runs once.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(find_windows("^No update$").empty());
  EXPECT_EQ(requests_to("/feed.json").size(), 1u);
}

TEST_F(Updates, NotNowDeclinesAndTheNextCheckOffersAgainWhileASecondIsBusy) {
  write_feed_config();
  publish("Glimmerstave-0.5.0.AppImage", "new", "0.5.0");
  ASSERT_TRUE(launch(base_options()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start_check(main());
    ASSERT_TRUE(wait_for_window("^Update available$"));
    // The windows stay responsive while the dialog is open, and a second check is refused.
    EXPECT_EQ(main().eval("return await tessarinDesktop.updates.check()", 10s), "busy");
    auto main_window = wait_for_window("^Fixture$");
    ASSERT_TRUE(main_window);
    run_command("xdotool windowactivate --sync " + main_window->id);
    EXPECT_TRUE(eventually([&] { return active_window() == main_window->id; })) << "the main window took no focus";
    if (round == 0) screenshot(box.dir / "update-available.png");
    EXPECT_TRUE(press_in_dialog("Update available", "Escape"));
    EXPECT_EQ(finish_check(main()), Json::parse(R"({"ok":true,"value":"declined"})"));
  }
  EXPECT_TRUE(requests_to("/Glimmerstave").empty()) << "downloaded without consent";
}

TEST_F(Updates, InstallFailuresLeaveTheProgramAsItWas) {
  write_feed_config();
  ASSERT_TRUE(launch(appimage_options()));
  const std::string before = read_text(image());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [&] {
         publish("p.AppImage", "signed content", "0.5.0");
         box.write(www() / "p.AppImage", "other content");
       },
       "install: the update's signature does not match the downloaded file"},
      {"wrong key", [&] { publish("p.AppImage", "signed content", "0.5.0", "other"); },
       "install: the update was signed with another key"},
      {"truncated",
       [&] {
         publish("p.AppImage", "signed content", "0.5.0");
         stand_in.override_next({{"path", "/p.AppImage"}, {"kind", "reset"}, {"times", 1}});
       },
       "install: "},
      {"missing",
       [&] {
         publish("p.AppImage", "signed content", "0.5.0");
         fs::remove(www() / "p.AppImage");
       },
       "install: Download request failed with status: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    start_check(main());
    EXPECT_TRUE(press_in_dialog("Update available", "Return"));
    const Json outcome = finish_check(main());
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_TRUE(outcome.value("error", "").starts_with(c.error)) << outcome.dump();
    EXPECT_EQ(outcome["code"], "install");
    EXPECT_EQ(read_text(image()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(image().parent_path()), {}), 1) << "something left beside it";
  }
  const Json downloads = requests_to("/p.AppImage");
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads[0]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(requests_to("/feed.json")[0]["path"], "/feed.json?v=0.4.0&p=linux-x86_64-appimage");
}

TEST_F(Updates, TheAppImageIsReplacedAndTheNewVersionStartsInItsPlace) {
  write_feed_config();
  // The new version records its arguments and starts the shell again, which must become the
  // running shell rather than hand its start over to the old one.
  const fs::path marker = box.dir / "new-version-ran", pid_file = box.dir / "new-version-pid";
  publish("Glimmerstave-0.5.0.AppImage",
          "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nprintf '%s\\n' \"$@\" > '" + marker.string() +
              "'\nexec '" + shell_binary().string() + "' \"$@\"\n",
          "0.5.0");
  Shell::Options options = appimage_options();
  options.args = {"--from-the-test"};
  ASSERT_TRUE(launch(options));
  main().eval("window.__oldRun = true; return null");
  box.write_page(server, "index.html", "new-run");  // what the new run loads
  const auto mode_before = fs::status(image()).permissions();

  start_check(main());
  EXPECT_TRUE(press_in_dialog("Update available", "Return", "installing.png"));
  ASSERT_TRUE(shell->wait(20s)) << "the old version did not end";
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 20s)) << "the new version did not start";
  EXPECT_EQ(read_text(marker), "--from-the-test\n");
  EXPECT_EQ(read_text(image()), read_text(www() / "Glimmerstave-0.5.0.AppImage"));
  EXPECT_EQ(fs::status(image()).permissions(), mode_before);
  // The new start opened its own main window.
  ASSERT_TRUE(server.wait_for_channel("new-run"));
  const Outcome fresh = server.page("new-run").run("return window.__oldRun === undefined", 30s);
  EXPECT_TRUE(fresh.ok && fresh.value == true) << fresh.error;
  // The new run is not this test's child; it ends by its process id.
  const pid_t new_run = std::stoi(read_text(pid_file));
  ::kill(new_run, SIGTERM);
  eventually([&] { return ::kill(new_run, 0) != 0; }, 5s);
}

TEST_F(Updates, AKilledInstallLeavesTheOldOrTheNewProgramWhole) {
  write_feed_config();
  // Large enough that the download, the check and the replacement take a while to kill into.
  const std::string next = "#!/bin/sh\nexit 0\n" + std::string(24 << 20, '#') + "\n";
  publish("Glimmerstave-0.5.0.AppImage", next, "0.5.0");
  const Shell::Options options = appimage_options();
  const std::string old = read_text(image());
  const auto mode = fs::status(image()).permissions();
  std::mt19937 random(std::random_device{}());
  int ended_new = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    const std::string channel = "run-" + std::to_string(run);
    box.write_page(server, "index.html", channel);
    shell = std::make_unique<Shell>(box, options);
    ASSERT_TRUE(server.wait_for_channel(channel)) << shell->stderr_text();
    start_check(server.page(channel));
    ASSERT_TRUE(press_in_dialog("Update available", "Return"));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
    shell->kill_now();

    const std::string now = read_text(image());
    ASSERT_TRUE(now == old || now == next) << "the program is neither version whole (" << now.size() << " bytes)";
    EXPECT_EQ(fs::status(image()).permissions(), mode);
    if (now == next) {
      ++ended_new;
      EXPECT_EQ(run_command("'" + image().string() + "'"), 0) << "the new version does not run";
      fs::copy_file(shell_binary(), image(), fs::copy_options::overwrite_existing);  // the old one again
      fs::permissions(image(), mode);
    }
  }
  std::printf("[kill loop] %d of 8 runs ended with the new version\n", ended_new);
}

}  // namespace
}  // namespace e2e
