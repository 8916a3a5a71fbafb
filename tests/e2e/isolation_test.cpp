// What a page can reach is what the person handed it: the bridge exists only in the
// application's own documents, links in a granted folder do not lead out of it, and no argument
// freezes the windows or slips a command through. Screen readers still hear the page, through
// the narrow way the sandbox leaves it to the accessibility bus.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

class Isolation : public ShellTest {
 protected:
  static constexpr const char* kWhatIsThere =
      "return {desktop: typeof window.tessarinDesktop, ipc: typeof window.__tessarinIpc, "
      "flags: typeof window.__qsShellFlags}";
};

TEST_F(Isolation, OnlyTheApplicationsOwnDocumentsGetTheBridge) {
  box.write_app(server);
  box.write_page(server, "other-host.html", "other-host");
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  const Json none = Json::parse(R"({"desktop":"undefined","ipc":"undefined","flags":"undefined"})");
  const Json all = Json::parse(R"({"desktop":"object","ipc":"object","flags":"object"})");

  // A blob: document the page made shares its origin: it gets the bridge, and its calls are
  // answered.
  const std::string blob_page =
      "<!doctype html><title>Blob</title><script src=\"tessarin://localhost/driver.js\" data-channel=\"blob\">"
      "</script>";
  main().eval("const url = URL.createObjectURL(new Blob([" + Json(blob_page).dump() +
              "], {type: 'text/html'})); setTimeout(() => { location.href = url; }, 100); return null");
  ASSERT_TRUE(server.wait_for_channel("blob", 20s));
  Page blob = server.page("blob");
  EXPECT_TRUE(blob.eval("return location.href").get<std::string>().starts_with("blob:tessarin://localhost/"));
  EXPECT_EQ(blob.eval(kWhatIsThere), all);
  EXPECT_EQ(blob.eval("return (await tessarinDesktop.info()).windowId"), "main");

  // A page of whatever listens on a loopback port under the application's host name, then the
  // application's own files under another host of the private scheme: neither gets anything.
  struct Destination {
    std::string url, channel;
  };
  const std::vector<Destination> foreign = {
      {loopback, "loopback"},
      {"tessarin://other/other-host.html", "other-host"},
  };
  std::string from = "blob";
  for (const Destination& d : foreign) {
    SCOPED_TRACE(d.url);
    ASSERT_TRUE(navigate(from, d.url, d.channel));
    EXPECT_EQ(server.page(d.channel).eval("return location.href"), d.url);
    EXPECT_EQ(server.page(d.channel).eval(kWhatIsThere), none);
    from = d.channel;
  }
}

TEST_F(Isolation, AKeptTransportCallsNothingOnceAForeignPageTookTheWindow) {
  box.write_app(server);
  box.write_page(server, "popup.html", "popup");
  const std::string loopback = serve_foreign_page("/probe.html", "loopback");
  ASSERT_TRUE(launch());
  main().open_popup("popup.html", "width=400,height=300");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Page popup = server.page("popup");
  // The pop-up keeps the main page's transport and can use it while that page is shown.
  EXPECT_EQ(popup.eval("window.kept = opener.__tessarinIpc.invoke; return (await kept('qs_info')).windowId"), "main");

  ASSERT_TRUE(navigate("main", loopback, "loopback"));
  const Json outcome = popup.eval(R"(
    const answer = kept("qs_info").then(() => "answered", (e) => "refused: " + e);
    return await Promise.race([answer, new Promise((r) => setTimeout(() => r("no answer"), 3000))]);)");
  EXPECT_NE(outcome, "answered");
}

TEST_F(Isolation, LinksInAGrantedFolderDoNotLeadOutside) {
  const fs::path granted = box.files() / "project";
  box.write(granted / "notes.txt", "mine");
  box.write(box.dir / "outside/secret.txt", "secret");
  fs::create_symlink("/etc/passwd", granted / "passwd");
  fs::create_symlink("/etc", granted / "etc");
  fs::create_symlink("../../outside", granted / "out");
  fs::create_symlink("notes.txt", granted / "alias.txt");
  Json store = {{"files", Json::array()}, {"dirs", {granted.string()}}};
  box.write(box.data_dir() / "grants.json", store.dump());
  box.write_app(server);
  ASSERT_TRUE(launch());

  const Json got = main().eval(R"(
    const d = tessarinDesktop, root = )" +
                               Json(granted.string()).dump() + R"(;
    const code = (p) => p.then(() => "ok", (e) => e.code);
    return {
      alias: new TextDecoder().decode(await d.readFile(root + "/alias.txt")),
      passwd: await code(d.readFile(root + "/passwd")),
      etc: await code(d.listDir(root + "/etc")),
      statOut: await code(d.stat(root + "/out/secret.txt")),
      writeOut: await code(d.writeFile(root + "/out/planted.txt", new TextEncoder().encode("x"))),
      writeEtc: await code(d.writeFile(root + "/etc/planted.conf", new TextEncoder().encode("x"))),
    };)");
  EXPECT_EQ(got, Json::parse(R"({"alias":"mine","passwd":"not_allowed","etc":"not_allowed","statOut":"not_allowed",
                                 "writeOut":"not_allowed","writeEtc":"not_allowed"})"));
  EXPECT_FALSE(fs::exists(box.dir / "outside/planted.txt"));
  EXPECT_FALSE(fs::exists("/etc/planted.conf"));
}

TEST_F(Isolation, HostileArgumentsNeitherFreezeNorSlipThrough) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  const Json got = main().eval(R"(
    const ipc = window.__tessarinIpc;
    const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({error: String(e)}));
    // Hundreds of thousands of members: read in linear time, off the main thread.
    const many = {};
    for (let i = 0; i < 300000; i++) many["k" + i] = i;
    const big = await outcome(ipc.invoke("qs_info", many));
    return {
      nul: await outcome(ipc.invoke("qs_info\0x")),
      huge: await outcome(ipc.invoke("qs_info", {path: "x".repeat(40 << 20)})),
      big: big.ok ? big.ok.windowId : big.error,
    };)",
                               60s);
  EXPECT_EQ(got["nul"], Json::parse(R"({"error":"Command qs_info\ufffdx not found"})"));
  EXPECT_EQ(got["huge"],
            Json::parse(R"({"error":"invalid args for command `qs_info`: the argument is larger than 32 MiB"})"));
  EXPECT_EQ(got["big"], "main");
}

// ---------------------------------------------------------------------------------------------
// Screen readers

// The events a screen reader heard (tests/e2e/atspi_listener.py), one JSON object a line.
std::vector<Json> heard(const Shell& reader) {
  std::vector<Json> events;
  std::istringstream lines(reader.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) events.push_back(Json::parse(line));
  }
  return events;
}

std::set<std::string> names_focused(const Shell& reader) {
  std::set<std::string> names;
  for (const Json& e : heard(reader)) {
    if (e["type"] == "object:state-changed:focused" && e["detail1"] == 1) names.insert(e["name"].get<std::string>());
  }
  return names;
}

// The folders of the shell's accessibility proxy in the desktop's runtime folder.
std::vector<fs::path> proxy_folders() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(std::getenv("XDG_RUNTIME_DIR"), ec)) {
    if (entry.path().filename().string().starts_with(SHELL_APP_ID "-a11y-")) found.push_back(entry.path());
  }
  return found;
}

// The process whose command line names `word`; -1 where none does.
pid_t process_naming(const std::string& word) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) != std::string::npos && read_text(entry.path() / "stat").find(" Z ") == std::string::npos) {
      return std::stoi(name);
    }
  }
  return -1;
}

// A screen reader started after the shell, as a person starts one when they need it, hears the
// focus move through the page as the person tabs, and what they type, while the web process
// stays in the engine's sandbox. The proxy that carries this ends with the shell and leaves
// nothing behind; one that a killed shell left is cleared by the next start.
TEST_F(Isolation, AScreenReaderStartedLaterHearsTheFocusAndTheTextOfThePage) {
  box.write_app(server,
                "<button>Alpha</button> <button>Beta</button> <button>Gamma</button> "
                "<input id='notes' aria-label='Notes'>");
  ASSERT_TRUE(launch({.unset_env = {"NO_AT_BRIDGE"}}));
  ASSERT_EQ(proxy_folders().size(), 1u);
  const fs::path killed = proxy_folders()[0];
  const pid_t orphan = process_naming(killed.string());
  ASSERT_GT(orphan, 0) << "no proxy";
  shell->kill_now();
  EXPECT_TRUE(eventually([&] { return process_naming(killed.string()) < 0; })) << "the proxy outlived a killed shell";
  ASSERT_TRUE(eventually([] { return find_windows("^Fixture$").empty(); }));

  shell = std::make_unique<Shell>(box, Shell::Options{.unset_env = {"NO_AT_BRIDGE"}});
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window) << shell->stderr_text();
  const std::vector<fs::path> folders = proxy_folders();
  ASSERT_EQ(folders.size(), 1u) << "the killed shell's proxy folder is still there";
  EXPECT_NE(folders[0], killed);
  EXPECT_TRUE(fs::is_socket(folders[0] / "bus"));
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  Shell reader(box, {.args = {(source_dir() / "tests/e2e/atspi_listener.py").string()}, .binary = "/usr/bin/python3"});
  ASSERT_TRUE(eventually([&] { return reader.stdout_text().starts_with("ready\n"); }, 20s)) << reader.stderr_text();

  // The reader's registration reaches the web process a moment after the reader says it is
  // ready: the person tabs on until every button has had the focus once (or far longer).
  const std::set<std::string> buttons = {"Alpha", "Beta", "Gamma"};
  auto all_heard = [&] {
    const std::set<std::string> names = names_focused(reader);
    return std::includes(names.begin(), names.end(), buttons.begin(), buttons.end());
  };
  for (int i = 0; i < 15 && !all_heard(); ++i) {
    ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " key --clearmodifiers Tab sleep 0.3"), 0);
  }
  EXPECT_TRUE(eventually(all_heard, 5s)) << reader.stdout_text() << reader.stderr_text();

  main().eval("document.querySelector('#notes').focus(); return null");
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " type --delay 50 'hello'"), 0);
  EXPECT_TRUE(eventually([&] {
    std::string typed;
    for (const Json& e : heard(reader)) {
      if (e["type"] == "object:text-changed:insert" && e["text"].is_string()) typed += e["text"].get<std::string>();
    }
    return typed.find("hello") != std::string::npos;
  })) << reader.stdout_text();

  // All along in the sandbox: a mount namespace of its own.
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t p : processes) EXPECT_NE(mount_namespace(p), mount_namespace(shell->pid())) << "web process " << p;

  const pid_t proxy = process_naming(folders[0].string());
  ASSERT_GT(proxy, 0);
  shell->stop();
  const auto status = shell->wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell->stderr_text();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(proxy))) << "the proxy was left running or unreaped";
  EXPECT_TRUE(proxy_folders().empty()) << "the proxy's socket was left behind";
}

// A session bus without an accessibility bus (no at-spi2-core): the pages run sandboxed as ever,
// no proxy is started, and the shell says nothing about it.
TEST_F(Isolation, WithoutAnAccessibilityBusNoProxyRuns) {
  const fs::path config = box.dir / "bus.conf";
  const fs::path socket = box.dir / "bus";
  box.write("bus.conf", "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                            "</listen><auth>EXTERNAL</auth><policy context='default'><allow send_destination='*' "
                            "eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/>"
                            "</policy></busconfig>");
  Shell bus(box, {.args = {"--config-file=" + config.string(), "--nofork"}, .binary = "/usr/bin/dbus-daemon"});
  ASSERT_TRUE(eventually([&] { return fs::is_socket(socket); })) << bus.stderr_text();
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()}}}));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  EXPECT_TRUE(proxy_folders().empty());
  EXPECT_LT(process_naming(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" SHELL_APP_ID "-a11y-"), 0);
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  EXPECT_NE(mount_namespace(processes[0]), mount_namespace(shell->pid()));
  shell->stop();
  const auto status = shell->wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The engine's own web process may say it found no bus; the shell says nothing.
  EXPECT_EQ(shell->stderr_text().find("Tessarin desktop shell"), std::string::npos) << shell->stderr_text();
}

// What a web process taken over by a page could say on the accessibility bus through the proxy:
// the registry's few methods the engine needs and names of the program's own, nothing else (no
// other program's accessible tree, not the registry's name). The test speaks through the socket
// as such a process would.
TEST_F(Isolation, TheAccessibilityProxyPassesOnlyWhatTheEngineNeeds) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  ASSERT_EQ(proxy_folders().size(), 1u);
  const std::string address = "unix:path=" + (proxy_folders()[0] / "bus").string();
  struct Row {
    std::string what, call;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"the listeners the registry knows",
       "--dest org.a11y.atspi.Registry --object-path /org/a11y/atspi/registry "
       "--method org.a11y.atspi.Registry.GetRegisteredEvents",
       true},
      {"a name of the program's own",
       "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
       "org.freedesktop.DBus.RequestName " SHELL_APP_ID ".Sandboxed.WebProcess-99 0",
       true},
      {"the desktop's programs, through the registry's root",
       "--dest org.a11y.atspi.Registry --object-path "
       "/org/a11y/atspi/accessible/root --method org.a11y.atspi.Accessible.GetChildren",
       false},
      {"the registry's own name",
       "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
       "org.freedesktop.DBus.RequestName org.a11y.atspi.Registry 0",
       false},
      {"another program's name",
       "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
       "org.freedesktop.DBus.RequestName org.gnome.Orca 0",
       false},
  };
  for (const Row& row : rows) {
    std::string said;
    const int status = run_command("gdbus call --address '" + address + "' " + row.call + " 2>&1", &said);
    EXPECT_EQ(status == 0, row.passes) << row.what << ": " << said;
  }
}

}  // namespace
}  // namespace e2e
