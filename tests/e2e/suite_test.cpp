// The suite edition: application windows opened by the hub, their files, events and places, and
// the control endpoint reached by a real MCP client through the hub page.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

class Suite : public ShellTest {
 protected:
  void write_suite() {
    write_hub(box, server);
    box.write(box.root() / "apps/inkwell/index.html", app_page("Inkwell"));
    box.write(box.files() / "notes.txt", "notes");
  }
  // Opens a window from the hub; its page reports on `channel`.
  std::string open(const std::string& app, const std::string& channel, const std::string& paths = "[]") {
    Json r = main().eval("return await tessarinDesktop.windows.open({app: '" + app + "', paths: " + paths +
                         ", search: '?ch=" + channel + "'})");
    EXPECT_TRUE(server.wait_for_channel(channel)) << "the window's page never reported";
    return r.value("id", "");
  }
  Json events() { return main().eval("return window.events"); }
  bool has_event(const std::string& id, const std::string& type) {
    for (const Json& e : events()) {
      if (e["id"] == id && e["type"] == type) return true;
    }
    return false;
  }
  void listen_for_events() {
    main().eval("window.events = []; tessarinDesktop.windows.onChange((e) => events.push(e)); return null");
  }
  fs::path places_file() const { return box.data_dir() / "places.json"; }
};

TEST_F(Suite, TheHubOpensWindowsThatGetTheirFilesAndReportBack) {
  write_suite();
  const std::string notes = (box.files() / "notes.txt").string();
  Shell::Options options;
  options.args = {notes};  // granted at launch, so the hub may hand it on
  ASSERT_TRUE(launch(options));
  listen_for_events();

  const std::string id = open("glimmerstave", "one", "[" + Json(notes).dump() + "]");
  EXPECT_EQ(id, "app-glimmerstave-1");
  Page one = server.page("one");
  EXPECT_EQ(one.eval("return [await tessarinDesktop.launchFiles(), await tessarinDesktop.launchFiles(),"
                     " (await tessarinDesktop.info()).windowId, location.href]"),
            Json::array(
                {Json::array({notes}), Json::array(), id, "tessarin://localhost/apps/glimmerstave/index.html?ch=one"}));
  auto window = wait_for_window("^Glimmer$");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->maximized) << "no remembered place: maximized";
  EXPECT_TRUE(eventually([&] { return has_event(id, "opened"); }));

  // Only the hub opens windows; the list puts the hub first.
  Outcome refused = one.run("return await tessarinDesktop.windows.open({app: 'inkwell'})");
  EXPECT_EQ(refused.code, "not_allowed");
  EXPECT_EQ(refused.error, "not_allowed: only the hub opens windows");
  EXPECT_EQ(open("inkwell", "two"), "app-inkwell-2");
  ASSERT_TRUE(wait_for_window("^Inkwell$"));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.windows.list()).map((w) => [w.id, w.app, w.title])"),
            Json::parse(R"([["main","orrery","Hub"],["app-glimmerstave-1","glimmerstave","Glimmer"],)"
                        R"(["app-inkwell-2","inkwell","Inkwell"]])"));

  // Focus and close are reported to the hub.
  main().eval("await tessarinDesktop.windows.focus('" + id + "'); return null");
  EXPECT_TRUE(eventually([&] { return active_window() == window->id; }));
  EXPECT_TRUE(eventually([&] { return has_event(id, "focus"); }));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.windows.list()).filter((w) => w.focused).map((w) => w.id)"),
            Json::array({id}));
  one.eval("setTimeout(() => tessarinDesktop.windows.closeSelf(), 50); return null");
  EXPECT_TRUE(eventually([&] { return has_event(id, "closed"); }));
  EXPECT_TRUE(eventually([&] { return find_windows("^Glimmer$").empty(); }));
  // Written on a thread of the suite's own, soon after the close.
  Json places;
  EXPECT_TRUE(eventually([&] {
    places = Json::parse(read_text(places_file()), nullptr, false);
    return places.is_object() && places.contains("glimmerstave");
  }));
  ASSERT_TRUE(places.contains("glimmerstave")) << places.dump();
  EXPECT_EQ(places["glimmerstave"]["maximized"], true);
  EXPECT_EQ(main().eval("await tessarinDesktop.windows.focusHub(); return null"), nullptr);
  Outcome gone = main().run("return await tessarinDesktop.windows.focus('" + id + "')");
  EXPECT_EQ(gone.error, "unknown window");
}

// A display of the test's own with a window manager, for the time of one test: at scale 2 a
// window's minimum size is 1920 x 1200 pixels, more than the shared desktop's screen, and the
// window manager would push it back onto the screen.
class LargeDisplay {
 public:
  LargeDisplay(const fs::path& dir) : m_log(dir / "large-display.log") {
    const fs::path number = dir / "display";
    std::string pids;
    run_command("Xvfb -displayfd 3 -screen 0 3840x2400x24 -nolisten tcp 3>'" + number.string() + "' >'" +
                    m_log.string() + "' 2>&1 & echo $!",
                &pids);
    m_xvfb = std::atoi(pids.c_str());
    // Generous waits: at the end of a parallel run the machine may be busy with the fuzzers.
    if (!eventually([&] { return !read_text(number).empty(); }, 60s)) return;
    const std::string display = ":" + std::to_string(std::atoi(read_text(number).c_str()));
    if (const char* old = getenv("DISPLAY")) m_previous = old;
    setenv("DISPLAY", display.c_str(), 1);
    run_command("openbox --sm-disable >>'" + m_log.string() + "' 2>&1 & echo $!", &pids);
    m_wm = std::atoi(pids.c_str());
    m_ready =
        eventually([] { return run_command("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") == 0; }, 60s);
  }
  ~LargeDisplay() {
    if (m_wm > 0) ::kill(m_wm, SIGTERM);
    if (m_xvfb > 0) ::kill(m_xvfb, SIGTERM);
    if (m_previous) setenv("DISPLAY", m_previous->c_str(), 1);
  }
  bool ready() const { return m_ready; }
  // What the display server and the window manager printed.
  std::string log() const { return read_text(m_log); }

 private:
  fs::path m_log;
  pid_t m_xvfb = -1, m_wm = -1;
  std::optional<std::string> m_previous;
  bool m_ready = false;
};

// Places are kept in logical pixels: a window moved on a display scaled by two comes back where
// it was, not twice as far from the corner.
class SuitePlaces : public Suite, public testing::WithParamInterface<int> {};

TEST_P(SuitePlaces, AWindowComesBackWhereItWasLeft) {
  const int scale = GetParam();
  std::optional<LargeDisplay> large;
  if (scale != 1) {
    large.emplace(box.dir);
    ASSERT_TRUE(large->ready()) << "no display of the test's own:\n" << large->log();
  }
  write_suite();
  Shell::Options options;
  options.env["GDK_SCALE"] = std::to_string(scale);
  ASSERT_TRUE(launch(options));
  const std::string id = open("inkwell", "first");
  auto window = wait_for_window("^Inkwell$");
  ASSERT_TRUE(window);
  set_maximized(window->id, false);
  ASSERT_TRUE(eventually([&] {
    auto w = window_info(window->id);
    return w && !w->maximized;
  }));
  run_command("xdotool windowmove " + window->id + " 240 160");
  if (scale == 1) run_command("xdotool windowsize " + window->id + " 1100 700");
  std::optional<WindowInfo> before;
  ASSERT_TRUE(eventually([&] {
    before = window_info(window->id);
    return before && std::abs(before->x - 240) <= 12 && (scale != 1 || before->width == 1100);
  })) << "the window manager did not move the window";
  server.page("first").eval("setTimeout(() => tessarinDesktop.windows.closeSelf(), 50); return null");
  ASSERT_TRUE(eventually([&] { return find_windows("^Inkwell$").empty(); }));
  Json places;
  ASSERT_TRUE(eventually([&] {
    places = Json::parse(read_text(places_file()), nullptr, false);
    return places.is_object() && places.contains("inkwell");
  }));
  const Json place = places["inkwell"];
  EXPECT_EQ(place["maximized"], false) << place.dump();
  EXPECT_NEAR(place["x"].get<int>() * scale, 240, 12) << place.dump();

  open("inkwell", "second");
  auto again = wait_for_window("^Inkwell$");
  ASSERT_TRUE(again);
  screenshot(box.shots() / ("places-scale-" + std::to_string(scale) + ".png"));
  EXPECT_FALSE(again->maximized);
  EXPECT_NEAR(again->x, before->x, 12 * scale);
  EXPECT_NEAR(again->y, before->y, 12 * scale);
  EXPECT_EQ(again->width, before->width);
  EXPECT_EQ(again->height, before->height);
}

INSTANTIATE_TEST_SUITE_P(Scales, SuitePlaces, testing::Values(1, 2));

// The main window's saved place is held against the monitors in the logical pixels it was saved
// in: on a display scaled by two, a place past the screen's logical edge (x 2400 of 1920) is not
// used, though it lies within the screen's 3840 device pixels. Used, it would put the window off
// the screen, where this window manager pushes it back against the right edge; unused, the
// window manager places the window itself.
TEST_F(Suite, AMainWindowPlaceOffTheScaledScreenIsNotUsed) {
  LargeDisplay large(box.dir);
  ASSERT_TRUE(large.ready()) << "no display of the test's own:\n" << large.log();
  box.write_app(server);
  box.write(box.window_state_file(), R"({"main":{"width":1000,"height":700,"x":2400,"y":100,"maximized":false,)"
                                     R"("visible":true,"decorated":true,"fullscreen":false}})");
  Shell::Options options;
  options.env["GDK_SCALE"] = "2";
  ASSERT_TRUE(launch(options));
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  screenshot(box.shots() / "main-place-scale-2.png");
  EXPECT_EQ(window->width, 2000);  // the saved size still holds
  EXPECT_LT(window->x + window->width, 3840 - 16) << "pushed back from x " << window->x;
}

// --- The control endpoint, with the demo's hub page ------------------------------------------

fs::path mcp_sdk_dir() { return MCP_SDK_DIR; }

// The MCP clients at their pinned versions (MCP_CLIENTS: "name@version ..."), installed from npm
// into the build tree the first time a test needs them.
testing::AssertionResult have_mcp_sdk() {
  const fs::path dir = mcp_sdk_dir();
  bool installed = true;
  std::istringstream pins(MCP_CLIENTS);
  for (std::string pin; pins >> pin;) {
    const size_t at = pin.rfind('@');
    const fs::path package = dir / "node_modules" / pin.substr(0, at) / "package.json";
    const Json found = fs::exists(package) ? Json::parse(read_text(package), nullptr, false) : Json();
    installed = installed && found.is_object() && found.value("version", "") == pin.substr(at + 1);
  }
  if (installed) return testing::AssertionSuccess();
  fs::create_directories(dir);
  std::string out;
  const int rc = run_command("cd '" + dir.string() +
                                 "' && timeout 300 npm install --no-audit --no-fund --loglevel=error --prefix . " +
                                 MCP_CLIENTS + " 2>&1",
                             &out);
  if (rc != 0) return testing::AssertionFailure() << "npm install failed:\n" << out;
  return testing::AssertionSuccess();
}

// What the shell tells pages (the account's status, launch files, window events) reaches only
// the application's own documents: a window that went elsewhere hears none of it.
TEST_F(Suite, WhatTheShellTellsPagesReachesOnlyTheApplicationsOwnDocuments) {
  write_suite();
  const std::string elsewhere_url = serve_foreign_page("/elsewhere.html", "elsewhere");
  ASSERT_TRUE(launch());
  open("glimmerstave", "g");
  Page own = server.page("g");
  own.eval("window.statuses = []; tessarinDesktop.account.onChange((s) => statuses.push(s.state)); return null");
  ASSERT_TRUE(navigate("main", elsewhere_url, "elsewhere"));
  Page elsewhere = server.page("elsewhere");
  elsewhere.eval(R"(window.heard = [];
    for (const name of ["__qsDesktopAccount", "__qsDesktopWindows", "__qsDesktopOpen"]) {
      window[name] = () => heard.push(name);
    }
    return null;)");

  own.eval("await tessarinDesktop.account.cancel(); return null");  // told to every window
  EXPECT_TRUE(eventually([&] { return own.eval("return statuses.length") != 0; })) << "the own page heard nothing";
  Shell later(box, {.args = {(box.files() / "notes.txt").string()}});  // its files go to the main window
  const auto status = later.wait(20s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  own.eval("setTimeout(() => tessarinDesktop.windows.closeSelf(), 50); return null");  // the hub hears of it
  EXPECT_TRUE(eventually([&] { return find_windows("^Glimmer$").empty(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(elsewhere.eval("return heard"), Json::array());
}

class SuiteControl : public ShellTest {
 protected:
  // The demo's suite, its hub page also running the test driver.
  void write_demo() {
    fs::copy(source_dir() / "demo/suite/app", box.root(), fs::copy_options::recursive);
    box.write_shell_json(read_text(source_dir() / "demo/suite/shell.json"));
    box.write_page(server, ".unused.html", "unused");  // writes driver.js
    std::string hub = read_text(box.root() / "index.html");
    hub.insert(hub.find("</body>"), "<script src=\"/driver.js\" data-channel=\"main\"></script>");
    box.write(box.root() / "index.html", hub);
  }
  Json start_endpoint() { return main().eval("return await tessarinDesktop.control.start()"); }
};

// Posts with curl; gives the status line's code and the body.
std::pair<int, std::string> post(const Json& status, const std::string& body, const std::string& extra = "") {
  std::string out;
  run_command("curl -s -o - -w '\\n%{http_code}' -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                  status["token"].get<std::string>() + "' " + extra + " --data-binary '" + body + "' " +
                  status["url"].get<std::string>(),
              &out);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// Runs tests/e2e/mcp_client.mjs with `client` against the endpoint; its steps by name.
std::map<std::string, Json> run_mcp_client(const Json& status, const std::string& client, std::string* out) {
  // Beside the installed clients, so that its imports find them; named for this test's process,
  // since tests run side by side.
  const std::string own = std::to_string(getpid());
  const fs::path script = mcp_sdk_dir() / ("mcp_client-" + own + ".mjs");
  fs::copy_file(source_dir() / "tests/e2e/mcp_client.mjs", script, fs::copy_options::overwrite_existing);
  const fs::path token = mcp_sdk_dir() / ("token-" + own + ".txt");
  std::ofstream(token) << status["token"].get<std::string>();
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  // From the folder of the installed clients, where npx finds the bridge without the registry.
  run_command("cd '" + mcp_sdk_dir().string() + "' && timeout 60 node '" + script.string() + "' '" +
                  status["url"].get<std::string>() + "' '" + token.string() + "' inkwell " + client + " 2>&1",
              out);
  fs::remove(script);
  fs::remove(token);
  std::map<std::string, Json> steps;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) steps[j["step"]] = j["value"];
    }
  }
  return steps;
}

TEST_F(SuiteControl, ARealMcpClientOpensAWindowThroughTheHub) {
  ASSERT_TRUE(have_mcp_sdk());
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  // Started the way a person does, with the hub's button.
  const Json status = main().eval(R"(
    document.getElementById("server-toggle").click();
    for (let i = 0; i < 100; i++) {
      const s = await tessarinDesktop.control.server();
      if (s.running && document.getElementById("server-key").textContent) return s;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;)");
  ASSERT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["token"].get<std::string>().size(), 43u);

  std::string out;
  auto steps = run_mcp_client(status, "sdk", &out);
  ASSERT_TRUE(steps.count("closed")) << out;
  EXPECT_TRUE(std::regex_match(steps["connected"]["sessionId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(steps["connected"]["server"]["name"], "orrery-hub");
  EXPECT_EQ(steps["tools"], Json::parse(R"(["list","open","focus"])"));
  const std::string opened = steps["open"]["content"][0]["text"];
  EXPECT_NE(opened.find("app-inkwell-1"), std::string::npos) << opened;
  EXPECT_TRUE(wait_for_window("^Inkwell$")) << "the window the client opened did not appear";
  const std::string listed = steps["list"]["content"][0]["text"];
  EXPECT_NE(listed.find("\"app-inkwell-1\""), std::string::npos) << listed;
  EXPECT_EQ(steps["bad"]["isError"], true);
  EXPECT_EQ(steps["extra"]["isError"], true) << "an argument the tool does not take was ignored";
  EXPECT_EQ(steps["terminated"], nullptr) << "the session ended";
  EXPECT_EQ(steps["after end"], 404) << "the ended session was still served";
  EXPECT_EQ(steps["older"], "2025-03-26");

  // The hub shows the address, the token (once asked to) and a configuration to paste.
  EXPECT_EQ(main().eval(
                "document.getElementById('server-reveal').click();"
                " return [document.getElementById('server-url').textContent,"
                " document.getElementById('server-key').textContent,"
                " JSON.parse(document.getElementById('config').textContent).mcpServers.orrery.headers.Authorization]"),
            Json::array({status["url"], status["token"], "Bearer " + status["token"].get<std::string>()}));
  screenshot(box.shots() / "suite-hub-and-app.png");
  // The hub's list of open windows says what `list` says: each window's title, its id, and which
  // one has the focus, also after the focus moved and after a window closed.
  const std::string agrees = R"(const list = await tessarinDesktop.windows.list();
    const items = [...document.querySelectorAll('#windows li')];
    return list.length === items.length && list.every((w, i) =>
      (!w.title || items[i].firstChild.textContent === w.title) &&
      items[i].querySelector('.id').textContent === w.id + (w.focused ? ' \u00b7 focused' : '') &&
      items[i].classList.contains('focused') === w.focused);)";
  EXPECT_TRUE(eventually([&] { return main().eval(agrees) == true; })) << "with Inkwell in front";
  main().eval("await tessarinDesktop.windows.focusHub(); return null");
  EXPECT_TRUE(eventually([&] { return main().eval(agrees) == true; })) << "with the hub in front";
  std::this_thread::sleep_for(500ms);
  screenshot(box.shots() / "suite-hub.png");
  auto inkwell = wait_for_window("^Inkwell$");
  ASSERT_TRUE(inkwell);
  run_command("xdotool windowactivate --sync " + inkwell->id + " key alt+F4");  // closed as a person does
  EXPECT_TRUE(eventually([&] { return find_windows("^Inkwell$").empty(); }));
  EXPECT_TRUE(eventually([&] {
    return main().eval("return document.querySelectorAll('#windows li').length") == 1 && main().eval(agrees) == true;
  })) << "after Inkwell closed";
}

// Each current client, once per revision it can be pinned to: the official SDK (v1 asks for
// 2025-11-25 in initialize; its v2 client pinned to the stateless revision, to the handshake, and
// left to choose), and the AI SDK's client (server/discover first; or initialize with the
// 2025-11-25 header). Each lists the tools and opens a window through the hub, and the wire shows
// the revision it spoke: the stateless one with _meta and its headers on every request and no
// session, the others with one session from initialize on.
TEST_F(SuiteControl, EveryCurrentClientConnectsOnEachRevisionItSpeaks) {
  ASSERT_TRUE(have_mcp_sdk());
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  const Json status = start_endpoint();
  ASSERT_EQ(status["running"], true) << status.dump();
  struct Row {
    std::string client;
    std::string version;  // what it speaks once connected
    bool stateless;
  };
  const std::vector<Row> rows = {
      {"sdk", "2025-11-25", false},           {"client:2026-07-28", "2026-07-28", true},
      {"client:legacy", "2025-11-25", false}, {"client:auto", "2026-07-28", true},
      {"ai-sdk", "2026-07-28", true},         {"ai-sdk:legacy", "2025-11-25", false},
  };
  for (const Row& row : rows) {
    std::string out;
    auto steps = run_mcp_client(status, row.client, &out);
    ASSERT_TRUE(steps.count("closed")) << row.client << ":\n" << out;
    EXPECT_EQ(steps["tools"], Json::parse(R"(["list","open","focus"])")) << row.client;
    const std::string opened = steps["open"]["content"][0]["text"];
    EXPECT_TRUE(opened.starts_with("Opened inkwell in window app-inkwell-")) << row.client << ": " << opened;
    EXPECT_EQ(steps["bad"]["isError"], true) << row.client;
    const Json& wire = steps["wire"];
    bool initialized = false, discovered = false, called = false;
    for (const Json& r : wire) {
      if (r["http"] != "POST" || !r["method"].is_string()) continue;
      const std::string method = r["method"];
      if (method == "initialize") {
        initialized = true;
        continue;
      }
      if (method == "server/discover") discovered = true;
      if (method == "tools/call") called = true;
      if (row.stateless) {
        EXPECT_EQ(r["meta"], row.version) << row.client << " " << r.dump();
        EXPECT_EQ(r["version"], row.version) << row.client << " " << r.dump();
        EXPECT_EQ(r["session"], false) << row.client << " " << r.dump();
        if (method == "tools/call") {
          EXPECT_EQ(r["mcpName"], "open") << row.client << " " << r.dump();
        }
      } else if (method.rfind("notifications/", 0) != 0) {
        EXPECT_EQ(r["version"], row.version) << row.client << " " << r.dump();
        EXPECT_EQ(r["session"], true) << row.client << " " << r.dump();
      }
    }
    EXPECT_EQ(initialized, !row.stateless) << row.client << " " << wire.dump();
    EXPECT_TRUE(called) << row.client << " " << wire.dump();
    if (row.client == "ai-sdk") {
      EXPECT_TRUE(discovered) << wire.dump();
    }
    if (row.client == "ai-sdk:legacy") {
      // Its first POST: the initialize, with the header the endpoint used to refuse.
      const auto first = std::find_if(wire.begin(), wire.end(), [](const Json& r) { return r["http"] == "POST"; });
      ASSERT_NE(first, wire.end());
      EXPECT_EQ((*first)["method"], "initialize") << wire.dump();
      EXPECT_EQ((*first)["version"], "2025-11-25") << wire.dump();
    }
  }

  // By hand: server/discover names every revision spoken, and a version that is not spoken gets
  // the stateless revision's error with the versions that are.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"V",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  auto stateless = [&](const std::string& version, const std::string& method) {
    std::string body = R"({"jsonrpc":"2.0","id":3,"method":")" + method + R"(","params":{)" + meta + "}}";
    body.replace(body.find("\"V\""), 3, "\"" + version + "\"");
    return post(status, body, "-H 'MCP-Protocol-Version: " + version + "' -H 'Mcp-Method: " + method + "'");
  };
  const auto [discover_status, discover] = stateless("2026-07-28", "server/discover");
  EXPECT_EQ(discover_status, 200) << discover;
  const Json found = Json::parse(discover, nullptr, false);
  EXPECT_EQ(found["result"]["supportedVersions"],
            Json::parse(R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])"))
      << discover;
  EXPECT_EQ(found["result"]["resultType"], "complete") << discover;
  EXPECT_EQ(found["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "orrery-hub") << discover;
  const auto [unsupported_status, unsupported] = stateless("2099-01-01", "tools/list");
  EXPECT_EQ(unsupported_status, 400);
  const Json refused = Json::parse(unsupported, nullptr, false);
  EXPECT_EQ(refused["error"]["code"], -32022) << unsupported;
  EXPECT_EQ(refused["error"]["data"]["requested"], "2099-01-01") << unsupported;
  EXPECT_EQ(refused["error"]["data"]["supported"], found["result"]["supportedVersions"]) << unsupported;
  // A request without the client's capabilities in its _meta is not one the hub can answer.
  const auto [bare_status, bare] = post(status,
                                        R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{)"
                                        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                                        "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: tools/list'");
  EXPECT_EQ(bare_status, 200) << bare;
  EXPECT_EQ(Json::parse(bare, nullptr, false)["error"]["code"], -32602) << bare;
  // Removed from the stateless revision: its clients hear 404 and the hub's -32601.
  const auto [ping_status, ping] = stateless("2026-07-28", "ping");
  EXPECT_EQ(ping_status, 404) << ping;
  EXPECT_EQ(Json::parse(ping, nullptr, false)["error"]["code"], -32601) << ping;
}

// The README's steps for connecting an assistant, followed as written: Start, Copy the mcpServers
// entry, the README's SDK script with it, and the same configuration after a restart; then a new
// token and Stop, which also last across a restart.
TEST_F(SuiteControl, TheReadmesAssistantStepsWorkAcrossARestart) {
  ASSERT_TRUE(have_mcp_sdk());
  write_demo();
  ASSERT_TRUE(launch());
  auto hub = wait_for_window("^Orrery$");
  ASSERT_TRUE(hub);
  EXPECT_EQ(main().eval("return [document.getElementById('server-off-hint').hidden,"
                        " document.getElementById('config-card').hidden]"),
            Json::parse("[false, true]"))
      << "before Start the card says assistants cannot connect yet";
  auto settled_screenshot = [&](const std::string& name) {
    // Once the page has drawn what it shows now, and the screen has caught up.
    main().eval(
        "await tessarinDesktop.windows.focusHub();"
        " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
    std::this_thread::sleep_for(1s);
    screenshot(box.shots() / name);
  };
  settled_screenshot("assistants-before-start.png");

  // The script from the README's section.
  const std::string readme = read_text(source_dir() / "README.md");
  const size_t section = readme.find("## Connect an assistant");
  ASSERT_NE(section, std::string::npos);
  const size_t first = readme.find("\n       import ", section);
  ASSERT_NE(first, std::string::npos);
  std::string script;
  std::istringstream lines(readme.substr(first + 1));
  for (std::string line; std::getline(lines, line) && (line.empty() || line.starts_with("       "));) {
    script += (line.empty() ? "" : line.substr(7)) + "\n";
  }
  const fs::path connect = mcp_sdk_dir() / "connect.mjs";
  const fs::path config = box.dir / "orrery.json";
  box.write(connect, script);
  auto run_connect = [&](std::string* out) {
    return run_command(
        "cd '" + mcp_sdk_dir().string() + "' && timeout 60 node connect.mjs '" + config.string() + "' 2>&1", out);
  };
  auto clipboard = [] {
    std::string out;
    run_command("xclip -o -selection clipboard 2>/dev/null", &out);
    return out;
  };
  // Presses a button of the hub, as a person does.
  auto press = [&](const std::string& selector) {
    main().eval("document.querySelector('" + selector + "').click(); return null");
  };
  auto wait_running = [&](bool running) {
    Json status;
    EXPECT_TRUE(eventually(
        [&] {
          status = main().eval("return await tessarinDesktop.control.server()");
          return status["running"] == running &&
                 main().eval("return document.getElementById('config-card').hidden") != running;
        },
        20s))
        << status.dump();
    return status;
  };
  // Ends the shell the way the desktop does and starts it again on the same files and keyring.
  auto restart = [&] {
    shell->stop();
    const int polls = server.polls("main");
    shell = std::make_unique<Shell>(box);
    ASSERT_TRUE(eventually([&] { return server.polls("main") > polls; }, 30s)) << shell->stderr_text();
  };

  press("#server-toggle");
  const Json status = wait_running(true);
  const std::string token = status["token"];
  EXPECT_EQ(main().eval("return document.getElementById('server-key').textContent"),
            "\u2022\u2022\u2022\u2022" + token.substr(39))
      << "masked, the token shows its last four characters, and only those";
  settled_screenshot("assistants-after-start.png");
  // Copying needs a real click: pages may write to the clipboard only in answer to the person.
  const Json at = main().eval(
      "const b = document.querySelector('[data-copy=config]');"
      " b.scrollIntoView({block: 'center'}); const r = b.getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]");
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + hub->id + " mousemove --window " + hub->id + " " +
                        std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) + " click 1"),
            0);
  std::string copied;
  ASSERT_TRUE(eventually([&] { return (copied = clipboard()).find("mcpServers") != std::string::npos; }));
  const Json entry = Json::parse(copied)["mcpServers"]["orrery"];
  EXPECT_EQ(entry["url"], status["url"]);
  EXPECT_EQ(entry["headers"]["Authorization"], "Bearer " + token) << "Copy gives the whole token";
  box.write(config, copied);
  // The other shapes, shown whole once revealed. The bridge's shapes keep the token out of its
  // arguments: it reads the header from its environment.
  press("#server-reveal");
  const Json shapes = main().eval(
      "return [JSON.parse(document.getElementById('config-servers').textContent),"
      " JSON.parse(document.getElementById('config-stdio').textContent),"
      " document.getElementById('config-command').textContent,"
      " document.getElementById('config-env').textContent]");
  EXPECT_EQ(shapes[0]["servers"]["orrery"], entry);
  const std::string url = status["url"];
  const Json args = Json::array(
      {"-y", "mcp-remote@0.15.1", url, "--transport", "http-only", "--header", "Authorization:${ORRERY_AUTH}"});
  EXPECT_EQ(shapes[1]["mcpServers"]["orrery"],
            Json({{"command", "npx"}, {"args", args}, {"env", {{"ORRERY_AUTH", "Bearer " + token}}}}));
  EXPECT_EQ(shapes[2],
            "npx -y mcp-remote@0.15.1 " + url + " --transport http-only --header 'Authorization:${ORRERY_AUTH}'");
  EXPECT_EQ(shapes[3], "ORRERY_AUTH=Bearer " + token);
  // Revealed, the token is readable whole: it wraps within its box.
  EXPECT_EQ(main().eval("const k = document.getElementById('server-key');"
                        " return [k.textContent, k.scrollWidth <= k.clientWidth]"),
            Json::array({token, true}));

  std::string out;
  ASSERT_EQ(run_connect(&out), 0) << out;
  EXPECT_NE(out.find("list, open, focus"), std::string::npos) << out;
  EXPECT_NE(out.find("\"main\""), std::string::npos) << out;
  // The program entry, as a client that only starts programs runs it: the bridge from npm,
  // started by the SDK's stdio transport with the entry's command, arguments and environment.
  const fs::path stdio_config = box.dir / "orrery-stdio.json";
  box.write(stdio_config, shapes[1].dump());
  ASSERT_EQ(run_command("cd '" + mcp_sdk_dir().string() + "' && timeout 120 node connect.mjs '" +
                            stdio_config.string() + "' 2>&1",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("list, open, focus"), std::string::npos) << out;
  EXPECT_NE(out.find("\"main\""), std::string::npos) << out;

  // After a restart the hub is back on by itself, with the same token: the pasted entry works.
  restart();
  EXPECT_EQ(wait_running(true)["token"], token);
  ASSERT_EQ(run_connect(&out), 0) << out;
  EXPECT_NE(out.find("list, open, focus"), std::string::npos) << out;

  // A new token asks first, and says what it means for the assistants.
  press("#server-token");
  EXPECT_EQ(main().eval("return document.getElementById('token-confirm').hidden"), false);
  press("#token-confirm-no");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(main().eval("return (await tessarinDesktop.control.server()).token"), token) << "cancelled, yet replaced";
  press("#server-token");
  press("#token-confirm-yes");
  // It ends the old one, now and after a restart; the hub shows the refusal with its reason.
  ASSERT_TRUE(
      eventually([&] { return main().eval("return (await tessarinDesktop.control.server()).token") != token; }));
  EXPECT_TRUE(eventually([&] { return main().eval("return !document.getElementById('notice-new-token').hidden"); }));
  EXPECT_EQ(main().eval("return document.getElementById('notice-new-token').textContent"),
            "New token made: the old one is refused from now on. Give every assistant the new configuration below.");
  EXPECT_NE(run_connect(&out), 0) << "the old token still works:\n" << out;
  EXPECT_TRUE(eventually([&] {
    return main().eval(
               "return [...document.querySelectorAll('#requests li.refused')].some((li) =>"
               " li.textContent.endsWith('refused (401): an old token: give the assistant the new configuration'))") ==
           true;
  })) << main().eval("return document.getElementById('requests').textContent").dump();
  settled_screenshot("assistants-after-new-token.png");
  const Json renewed = main().eval("return await tessarinDesktop.control.server()");
  restart();
  EXPECT_EQ(wait_running(true)["token"], renewed["token"]);

  // Stopped, it stays off at the next launch.
  press("#server-toggle");
  wait_running(false);
  restart();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(main().eval("return (await tessarinDesktop.control.server()).running"), false);
  EXPECT_NE(run_connect(&out), 0) << out;
}

// Listens on 127.0.0.1:`port` while it lives, as the test's own user or as another one.
class PortHolder {
 public:
  PortHolder(int port, std::optional<uid_t> as) {
    m_pid = ::fork();
    if (m_pid == 0) {
      if (as && (::setgid(*as) != 0 || ::setuid(*as) != 0)) ::_exit(3);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
      for (;;) ::pause();
    }
    m_listening = eventually([&] {
      return run_command("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + std::to_string(port) +
                         "), 1)' 2>/dev/null") == 0;
    });
  }
  ~PortHolder() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool listening() const { return m_listening; }

 private:
  pid_t m_pid = -1;
  bool m_listening = false;
};

// The hub's Assistants card as a person sees it, and the buttons they press.
class HubCard : public SuiteControl {
 protected:
  void press(const std::string& selector) {
    main().eval("document.querySelector('" + selector + "').click(); return null");
  }
  Json status_now() { return main().eval("return await tessarinDesktop.control.server()"); }
  // The card's notice `id`, once it shows.
  std::string notice(const std::string& id) {
    std::string text;
    eventually(
        [&] {
          const Json shown =
              main().eval("const n = document.getElementById('" + id + "'); return n.hidden ? null : n.textContent");
          if (shown.is_string()) text = shown;
          return !text.empty();
        },
        20s);
    return text;
  }
  void settled_screenshot(const std::string& name) {
    main().eval(
        "await tessarinDesktop.windows.focusHub();"
        " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
    std::this_thread::sleep_for(1s);
    screenshot(box.shots() / name);
  }
  // Started with the hub's button; its status once the card shows it.
  Json start_with_button() {
    press("#server-toggle");
    Json status;
    EXPECT_TRUE(eventually(
        [&] {
          status = status_now();
          return status["running"] == true && !main().eval("return document.getElementById('config-card').hidden");
        },
        60s))
        << status.dump();
    return status;
  }
  // Quits the shell the way the desktop does; `between` runs while it is gone; then starts it
  // again on the same files and keyring.
  void restart(const std::function<void()>& between = {}) {
    shell->stop();
    if (between) between();
    const int polls = server.polls("main");
    shell = std::make_unique<Shell>(box);
    ASSERT_TRUE(eventually([&] { return server.polls("main") > polls; }, 30s)) << shell->stderr_text();
  }
};

// Assistants set up earlier send the token to its port. When another user's program holds that
// port at launch, it may have been sent the token already: the hub gets a new token on another
// port at once, says so, and the old token is refused.
TEST_F(HubCard, APortHeldByAnotherUserGetsNoTokenOfTheHubs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  const Json before = start_with_button();
  settled_screenshot("assistants-on.png");
  const int port = before["port"];
  std::unique_ptr<PortHolder> theirs;
  restart([&] { theirs = std::make_unique<PortHolder>(port, 65534); });
  ASSERT_TRUE(theirs->listening());
  Json after;
  ASSERT_TRUE(eventually([&] { return (after = status_now())["running"] == true; }, 30s)) << after.dump();
  EXPECT_NE(after["port"], port);
  EXPECT_NE(after["token"], before["token"]);
  EXPECT_EQ(after["moved"], Json({{"from", port}, {"by", "another user"}}));
  EXPECT_EQ(
      notice("notice-moved"),
      "Port " + std::to_string(port) +
          " was held by a program of another user when Orrery started, and "
          "assistants set up earlier may have sent it their token. So Orrery made a new token and moved to port " +
          std::to_string(after["port"].get<int>()) +
          ": give every assistant the new configuration below. The old token is refused.");
  auto [code, body] = post(Json({{"url", after["url"]}, {"token", before["token"]}}),
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(code, 401) << body;
  EXPECT_TRUE(eventually([&] {
    return main().eval(
               "return document.getElementById('requests').textContent.includes('refused (401): an old token')") ==
           true;
  })) << "the hub did not show the refusal";
  EXPECT_EQ(main().eval("return document.getElementById('server-other-port').offsetParent === null"), true)
      << "the offer of another port shows while the endpoint runs";
  settled_screenshot("assistants-port-taken-by-another-user.png");
}

// When a program of the person's own holds the port (another Orrery, say), the hub does not move
// by itself, since the person's assistants would then reach that program; it offers another port.
TEST_F(HubCard, APortHeldByTheSameUserIsNotLeftSilently) {
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  const Json before = start_with_button();
  const int port = before["port"];
  std::unique_ptr<PortHolder> mine;
  restart([&] { mine = std::make_unique<PortHolder>(port, std::nullopt); });
  ASSERT_TRUE(mine->listening());
  EXPECT_EQ(notice("notice-port-taken"),
            "Port " + std::to_string(port) +
                " is in use by another program of yours (perhaps another Orrery), so "
                "assistants set up for it reach that program, not this hub. Quit that program and press Start, or use "
                "another port: then give every assistant the new configuration.");
  EXPECT_EQ(status_now(), Json({{"running", false}, {"portTaken", {{"port", port}, {"by", "you"}}}}));
  EXPECT_EQ(main().eval("return document.getElementById('server-state').textContent"), "port taken");
  settled_screenshot("assistants-port-taken-by-you.png");
  EXPECT_EQ(main().eval("return document.getElementById('server-other-port').offsetParent !== null"), true);
  press("#server-other-port");
  Json after;
  ASSERT_TRUE(eventually([&] { return (after = status_now())["running"] == true; }, 30s)) << after.dump();
  EXPECT_NE(after["port"], port);
  EXPECT_EQ(after["token"], before["token"]) << "the person's own program is no stranger: the token stays";
  EXPECT_EQ(notice("notice-new-token"), "Now on port " + std::to_string(after["port"].get<int>()) +
                                            ": give every assistant the new configuration below.");
  EXPECT_TRUE(
      eventually([&] { return main().eval("return document.getElementById('notice-port-taken').hidden") == true; }));
  // The new port is the token's from now on.
  mine.reset();
  restart();
  Json again;
  ASSERT_TRUE(eventually([&] { return (again = status_now())["running"] == true; }, 30s)) << again.dump();
  EXPECT_EQ(again["port"], after["port"]);
  EXPECT_EQ(again["token"], before["token"]);
}

// The card's program entry and its command line, started as assistants start programs: the
// entry's command with its arguments and environment, and the command line split into words as a
// shell would split it, its first word run as the program, never through a shell, with the
// card's variable in its environment. Both reach the hub, and while the bridge runs the process
// list shows it without the token.
TEST_F(HubCard, TheProgramEntriesRunWithoutAShellAndKeepTheTokenOutOfTheProcessList) {
  ASSERT_TRUE(have_mcp_sdk());
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  const Json status = start_with_button();
  const std::string token = status["token"];
  press("#server-reveal");
  const Json shown = main().eval(
      "return [JSON.parse(document.getElementById('config-stdio').textContent).mcpServers.orrery,"
      " document.getElementById('config-command').textContent,"
      " document.getElementById('config-env').textContent]");
  main().eval("document.getElementById('config-env').scrollIntoView({block: 'center'}); return null");
  settled_screenshot("assistants-command-line.png");
  // The command line in words, by the standard library's shell-like splitter.
  const fs::path line = box.dir / "command-line.txt";
  box.write(line, shown[1].get<std::string>());
  std::string words;
  ASSERT_EQ(
      run_command("python3 -c 'import json, shlex, sys; print(json.dumps(shlex.split(open(sys.argv[1]).read())))' '" +
                      line.string() + "'",
                  &words),
      0)
      << words;
  const Json split = Json::parse(words);
  const std::string variable = shown[2];
  const size_t equals = variable.find('=');
  ASSERT_NE(equals, std::string::npos) << variable;
  const Json from_line = {{"command", split[0]},
                          {"args", Json(split.begin() + 1, split.end())},
                          {"env", {{variable.substr(0, equals), variable.substr(equals + 1)}}}};
  for (const Json& entry : {shown[0], from_line}) {
    const fs::path file = box.dir / "entry.json";
    box.write(file, entry.dump());
    std::string out;
    auto steps = run_mcp_client(status, "stdio:" + file.string(), &out);
    ASSERT_TRUE(steps.count("closed")) << entry.dump() << "\n" << out;
    EXPECT_EQ(steps["tools"], Json::parse(R"(["list","open","focus"])")) << entry.dump();
    EXPECT_EQ(steps["ps"], Json({{"bridge", true}, {"token", false}})) << entry.dump();
  }
  EXPECT_EQ(from_line["env"]["ORRERY_AUTH"], "Bearer " + token);
}

// A keyring left locked cannot keep the token: it works for this run, and the hub says so and why.
TEST_F(HubCard, ATokenThatCannotBeKeptIsShownAsForThisRunOnly) {
  write_demo();
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  ASSERT_EQ(run_command("dbus-update-activation-environment DISPLAY XAUTHORITY 2>/dev/null"), 0);
  ASSERT_EQ(run_command("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  const Json status = start_with_button();  // nobody answers the keyring's prompt
  EXPECT_EQ(status["kept"], false);
  EXPECT_EQ(notice("notice-run-only"),
            "This token is for this run only: the desktop's credential store could not keep it (" +
                status["keptWhy"].get<std::string>() +
                "). Assistants set up with it are refused once Orrery quits. Unlock the keyring (or install one, such "
                "as GNOME Keyring) and start Orrery again to get a token that lasts.");
  EXPECT_NE(status["keptWhy"].get<std::string>().find("locked"), std::string::npos) << status.dump();
  EXPECT_TRUE(eventually([] { return find_windows("Unlock").empty(); }, 20s)) << "the keyring's prompt stayed";
  settled_screenshot("assistants-token-for-this-run-only.png");
}

// A session bus on which no Secret Service runs, nor can be started: the card says so in the
// README's plain words, not with the bus's error.
TEST_F(HubCard, WithoutACredentialStoreTheCardSaysSoPlainly) {
  write_demo();
  const fs::path config = box.dir / "bus.conf";
  box.write(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                (box.dir / "bus").string() +
                "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  std::string pid;
  ASSERT_EQ(run_command("dbus-daemon --config-file='" + config.string() + "' --fork --print-pid=1 2>/dev/null", &pid),
            0);
  const int bus = std::atoi(pid.c_str());
  ASSERT_GT(bus, 0);
  struct Ends {
    int pid;
    ~Ends() { ::kill(pid, SIGTERM); }
  } ends{bus};
  ASSERT_TRUE(launch({.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (box.dir / "bus").string()}}}));
  ASSERT_TRUE(wait_for_window("^Orrery$"));
  const Json status = start_with_button();
  EXPECT_EQ(status["kept"], false);
  EXPECT_EQ(status["keptWhy"], "no credential store") << status.dump();
  EXPECT_EQ(notice("notice-run-only"),
            "This token is for this run only: the desktop's credential store could not keep it (no credential store). "
            "Assistants set up with it are refused once Orrery quits. Unlock the keyring (or install one, such as "
            "GNOME Keyring) and start Orrery again to get a token that lasts.");
  settled_screenshot("assistants-without-a-credential-store.png");
}

TEST_F(SuiteControl, AHubWithoutAListenerAnswersAtOnce) {
  box.write_shell_json(R"({"suite":true})");
  box.write_app(server);
  ASSERT_TRUE(launch());
  const Json status = start_endpoint();
  const auto t = std::chrono::steady_clock::now();
  auto [code, body] = post(status, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Orrery's hub is not listening"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
  // A web page's request is refused before anything is relayed.
  std::tie(code, body) = post(status, "{}", "-H 'Origin: null'");
  EXPECT_EQ(code, 403);
  // Stopped: nothing answers with this token any more (another shell's endpoint may have taken
  // the port since, and refuses it).
  main().eval("await tessarinDesktop.control.stop(); return null");
  std::tie(code, body) = post(status, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_TRUE(code == 0 || code == 401) << code << " " << body;
}

// Messages that arrive together reach the page together and their answers travel back
// together; each still finds its own request.
TEST_F(SuiteControl, ConcurrentMessagesEachGetTheirOwnAnswer) {
  box.write_shell_json(R"({"suite":true})");
  box.write_app(server);
  ASSERT_TRUE(launch());
  const Json status = start_endpoint();
  main().eval(R"(
    tessarinDesktop.control.onRequest((msg, session, reply) => reply({ jsonrpc: "2.0", id: msg.id, result: { echo: msg.params.n } }));
    return null;)");
  const fs::path out = box.dir / "answers";
  fs::create_directories(out);
  box.write(
      box.dir / "post-all.sh",
      "for i in $(seq 1 40); do\n"
      "  curl -s -o '" +
          out.string() + "/'$i -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
          status["token"].get<std::string>() +
          "' \\\n"
          "    --data-binary '{\"jsonrpc\":\"2.0\",\"id\":'$i',\"method\":\"initialize\",\"params\":{\"n\":'$i'}}' " +
          status["url"].get<std::string>() +
          " &\n"
          "done\nwait\n");
  ASSERT_EQ(run_command("bash " + (box.dir / "post-all.sh").string()), 0);
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(read_text(out / std::to_string(i)),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"echo":)" + std::to_string(i) + "}}");
  }
}

// A hub page that makes a burst of replies while it takes a message (its calls of the reply
// command wait together and leave as one batch) gets every call answered, a malformed one with
// its text, and the message's own answer still reaches the caller.
TEST_F(SuiteControl, ABurstOfRepliesWhileTakingAMessageIsAnsweredCallByCall) {
  box.write_shell_json(R"({"suite":true})");
  box.write_app(server);
  ASSERT_TRUE(launch());
  const Json status = start_endpoint();
  main().eval(R"(
    const ipc = window.__tessarinIpc;
    tessarinDesktop.control.onRequest((msg, session, reply) => {
      window.burst = [];
      for (let i = 0; i < 3000; i++) window.burst.push(ipc.invoke("qs_control_reply", { id: 1e9 + i, answer: i }));
      window.burst.push(ipc.invoke("qs_control_reply", { id: "not a number" }));
      reply({ jsonrpc: "2.0", id: msg.id, result: { burst: window.burst.length } });
    });
    return null;)");
  auto [code, body] = post(status, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"result":{"burst":3001}})");
  const Json settled = main().eval(R"(
    const all = await Promise.allSettled(window.burst);
    const last = all.pop();
    return { answered: all.filter((s) => s.status === "fulfilled" && s.value === null).length,
             malformed: [last.status, String(last.reason)], code: last.reason.code,
             after: (await tessarinDesktop.info()).windowId };)");
  EXPECT_EQ(settled["answered"], 3000);
  EXPECT_EQ(
      settled["malformed"],
      Json::parse(
          R"(["rejected", "invalid args `id` for command `qs_control_reply`: invalid type: string \"not a number\", expected u64"])"));
  EXPECT_EQ(settled["code"], "error");  // a batch's failures carry their codes too
  EXPECT_EQ(settled["after"], "main");
}

TEST_F(SuiteControl, MessagesReachOnlyTheHubsOwnDocumentAndAsData) {
  box.write_shell_json(R"({"suite":true})");
  box.write_app(server);
  const std::string elsewhere_url = serve_foreign_page("/elsewhere.html", "elsewhere");
  ASSERT_TRUE(launch());
  const Json status = start_endpoint();
  main().eval(R"(
    tessarinDesktop.control.onRequest((msg, session, reply) => reply({ jsonrpc: "2.0", id: msg.id, result: {
      own: Object.keys(msg.params), polluted: msg.params.polluted === true, session: typeof session.id } }));
    return null;)");
  // A message is data: a "__proto__" member stays a member and changes no prototype.
  auto [code, body] =
      post(status, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"__proto__":{"polluted":true}}})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"result":{"own":["__proto__"],"polluted":false,"session":"string"}})");

  // The hub window shows another document now: nothing is handed to it, and the tool learns so at
  // once instead of after the relay's wait.
  ASSERT_TRUE(navigate("main", elsewhere_url, "elsewhere"));
  server.page("elsewhere").eval("window.seen = 0; window.__qsDesktopControl = () => { window.seen++; }; return null");
  const auto t = std::chrono::steady_clock::now();
  std::tie(code, body) = post(status, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
  EXPECT_EQ(server.page("elsewhere").eval("return window.seen"), 0);
}

}  // namespace
}  // namespace e2e
