// Web content contained: the engine's sandbox around every web process, windows that come back
// when their web process ends (a crash, the memory limit, a kill), and what a page or a frame in
// it cannot make the desktop do by itself (open the person's browser, read the clipboard).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// The memory files that carry bytes between the shell and its pages.
int memory_files(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    n += fs::read_symlink(entry.path(), ec).string().starts_with("/memfd:shell-");
  }
  return n;
}

class EngineSandbox : public ShellTest {};

TEST_F(EngineSandbox, WebProcessesRunInTheEnginesSandbox) {
  box.write("home/private.txt", "the person's own");
  box.write("home/.cache/another-program/cookies", "another program's");
  box.write_app(server);
  ASSERT_TRUE(launch());
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  const fs::path private_file = box.home() / "private.txt";
  for (pid_t p : processes) {
    EXPECT_NE(mount_namespace(p), mount_namespace(shell->pid())) << "web process " << p;
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(p) + "/root/usr")) << "the web process's root cannot be read";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p) + "/root" + private_file.string()))
        << "web process " << p << " sees the person's files";
    // The cache folder it has is the program's own, not the person's whole one.
    const fs::path cache = box.home() / ".cache";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p) + "/root" + (cache / "another-program/cookies").string()))
        << "web process " << p << " sees another program's cache";
    EXPECT_TRUE(
        fs::is_directory("/proc/" + std::to_string(p) + "/root" + (cache / "app.tessarin.Glimmerstave").string()))
        << "web process " << p << " has no cache folder of the program's own";
  }
  EXPECT_EQ(shell->stderr_text().find("sandbox"), std::string::npos) << shell->stderr_text();
}

// Where bubblewrap cannot make its namespaces, pages still show, without the sandbox, and the
// shell says so in one line.
TEST_F(EngineSandbox, WithoutBubblewrapPagesShowUnsandboxed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take bubblewrap away for one run";
  const fs::path wrapper = box.dir / "without-bwrap.sh";
  box.write("without-bwrap.sh",
            "#!/bin/sh\nexec unshare --mount --propagation private sh -c "
            "'mount --bind /bin/false /usr/bin/bwrap && exec \"$0\" \"$@\"' " +
                shell_binary().string() + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  box.write_app(server);
  ASSERT_TRUE(launch({.binary = wrapper}));
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  const std::string said = shell->stderr_text();
  EXPECT_NE(said.find("Tessarin desktop shell: web content runs without the engine's sandbox: bubblewrap cannot "
                      "make the namespaces it needs here"),
            std::string::npos)
      << said;
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t p : processes) EXPECT_EQ(mount_namespace(p), mount_namespace(shell->pid()));
}

class Recovery : public ShellTest {
 protected:
  // Kills every web process of the shell, and waits until the pages on `channels` that are to
  // come back have polled again: until then the dead pages' polls would take the test's jobs.
  void kill_web_processes(const std::vector<std::string>& channels = {"main"}) {
    std::vector<int> polls;
    for (const auto& channel : channels) polls.push_back(server.polls(channel));
    const auto processes = web_processes(shell->pid());
    ASSERT_FALSE(processes.empty()) << "no web process found";
    for (pid_t p : processes) ::kill(p, SIGKILL);
    for (size_t i = 0; i < channels.size(); ++i) {
      ASSERT_TRUE(eventually([&] { return server.polls(channels[i]) > polls[i]; }, 20s))
          << "the page on " << channels[i] << " did not come back";
    }
  }
  // Starts the endpoint, with a hub page that holds every message it gets; a tool's request then
  // waits on it. The answer the tool gets, with its HTTP status.
  std::future<std::string> tool_request_the_hub_holds() {
    const Json status = main().eval(R"(
      window.held = 0;
      tessarinDesktop.control.onRequest(() => { window.held++; return new Promise(() => {}); });
      return await tessarinDesktop.control.start())");
    const std::string call = "curl -s -w ' %{http_code}' -X POST -H 'Authorization: Bearer " +
                             status["token"].get<std::string>() +
                             "' -H 'Content-Type: application/json' --data '{\"id\":1,\"method\":\"x\"}' "
                             "http://127.0.0.1:" +
                             std::to_string(status["port"].get<int>()) + "/control";
    return std::async(std::launch::async, [call] {
      std::string out;
      run_command(call, &out);
      return out;
    });
  }
  void stops_in_scheme(const std::string& scheme, const std::string& key);
};

// A window whose web process is killed loads its page again; the page can tell, and the bridge
// answers.
TEST_F(Recovery, AKilledPageComesBackWithItsBridge) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  EXPECT_EQ(main().eval("window.before = true; return location.search"), "");
  const auto killed = std::chrono::steady_clock::now();
  kill_web_processes();
  Json back =
      main().eval("return [location.search, window.before === undefined, (await tessarinDesktop.info()).windowId]");
  EXPECT_EQ(back, Json::parse(R"(["?restored=1", true, "main"])"));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_NE(shell->stderr_text().find("Tessarin desktop shell: the web process of window main crashed; loading its "
                                      "page again"),
            std::string::npos)
      << shell->stderr_text();
  EXPECT_EQ(memory_files(shell->pid()), 0);
}

// Three ends within a minute: the shell's own page, in the person's colour scheme, whose button
// brings the application back.
void Recovery::stops_in_scheme(const std::string& scheme, const std::string& key) {
  const bool dark = scheme == "dark";
  const fs::path shots = box.shots();
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"GTK_THEME", dark ? "Adwaita:dark" : "Adwaita"}}}));
  for (int i = 0; i < 2; ++i) {
    kill_web_processes();
    ASSERT_EQ(main().eval("return location.search"), "?restored=1") << "kill " << i + 1;
  }
  kill_web_processes({});
  auto window = wait_for_window("^Glimmerstave stopped unexpectedly$");
  ASSERT_TRUE(window) << "the shell's page did not show";
  const fs::path shot = shots / ("stopped-" + scheme + ".png");
  const std::string expected = dark ? "srgb(21,24,29)" : "srgb(251,250,247)";
  std::string colour;
  // Until its first frame the window shows the toolkit's background.
  EXPECT_TRUE(eventually([&] {
    screenshot(shot);
    run_command("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(window->x + 40) + "," +
                    std::to_string(window->y + window->height / 2) + "}]' info: 2>/dev/null",
                &colour);
    return colour == expected;
  })) << "the page's background is "
      << colour;
  EXPECT_NE(shell->stderr_text().find("it ended three times within a minute"), std::string::npos);

  // The button has the focus: Enter or Space tries again, as on any button.
  const int polls = server.polls("main");
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window->id + " key " + key), 0);
  ASSERT_TRUE(eventually([&] { return server.polls("main") > polls; }, 20s)) << "the application did not come back";
  EXPECT_EQ(main().eval("return [location.search, (await tessarinDesktop.info()).windowId]"),
            Json::parse(R"(["?restored=1", "main"])"));
}

TEST_F(Recovery, AWindowThatKeepsStoppingWaitsForThePersonInTheLightScheme) { stops_in_scheme("light", "Return"); }
TEST_F(Recovery, AWindowThatKeepsStoppingWaitsForThePersonInTheDarkScheme) { stops_in_scheme("dark", "space"); }

// The hub and an application window lose their web processes at once: both come back, and a
// tool's request that the hub held fails at once instead of after the relay's two minutes.
TEST_F(Recovery, TheHubAndAnApplicationWindowComeBackAndTheHubsRelaysFailAtOnce) {
  write_hub(box, server);
  ASSERT_TRUE(launch());
  main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=one'}); return null");
  ASSERT_TRUE(server.wait_for_channel("one"));
  auto answered = tool_request_the_hub_holds();
  ASSERT_TRUE(eventually([&] { return main().eval("return window.held") == 1; }));

  const auto killed = std::chrono::steady_clock::now();
  kill_web_processes({"main", "one"});
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready) << "the held request still waits";
  EXPECT_EQ(answered.get(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error"}} 200)");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_EQ(main().eval("return [location.search, (await tessarinDesktop.info()).windowId]"),
            Json::parse(R"(["?restored=1", "main"])"));
  EXPECT_EQ(server.page("one").eval("return [location.search, (await tessarinDesktop.info()).windowId]"),
            Json::parse(R"(["?ch=one&restored=1", "app-glimmerstave-1"])"));
  // The endpoint still runs, and the new hub page answers it.
  EXPECT_EQ(main().eval("return (await tessarinDesktop.control.server()).running"), true);
}

// Two windows of one application share its web process: killed, both come back; another
// application's window and the hub keep their pages. Stopped or in an endless loop instead, the
// person is asked about both windows and about no other.
class SharedProcess : public Recovery {
 protected:
  // The hub, Glimmerstave on channels "g1" and "g2", Inkwell on "ink"; the web process the
  // Glimmerstave windows share.
  pid_t open_windows() {
    write_hub(box, server);
    box.write(box.root() / "apps/inkwell/index.html", app_page("Inkwell"));
    if (!launch()) return 0;
    const auto opened = [&](const std::string& app, const std::string& channel) {
      const auto before = web_processes(shell->pid());
      main().eval("await tessarinDesktop.windows.open({app: '" + app + "', search: '?ch=" + channel +
                  "'}); return null");
      EXPECT_TRUE(server.wait_for_channel(channel)) << channel;
      std::vector<pid_t> added;
      for (pid_t p : web_processes(shell->pid())) {
        if (std::find(before.begin(), before.end(), p) == before.end()) added.push_back(p);
      }
      return added;
    };
    const auto glimmer = opened("glimmerstave", "g1");
    EXPECT_EQ(opened("glimmerstave", "g2"), std::vector<pid_t>{}) << "the second window has a process of its own";
    EXPECT_EQ(opened("inkwell", "ink").size(), 1u) << "Inkwell shares another application's process";
    for (const char* channel : {"main", "g1", "g2", "ink"})
      server.page(channel).eval("window.before = true; return null");
    return glimmer.size() == 1 ? glimmer.front() : 0;
  }
  Json state(const std::string& channel) {
    return server.page(channel).eval("return [location.search, window.before === true]");
  }
};

TEST_F(SharedProcess, BothWindowsOfAKilledProcessComeBackAndNoOtherWindowNotices) {
  const pid_t shared = open_windows();
  ASSERT_GT(shared, 0) << "no process of Glimmerstave's own";
  const int g1 = server.polls("g1"), g2 = server.polls("g2");
  ::kill(shared, SIGKILL);
  ASSERT_TRUE(eventually([&] { return server.polls("g1") > g1 && server.polls("g2") > g2; }, 20s))
      << shell->stderr_text();
  EXPECT_EQ(state("g1"), Json::parse(R"(["?ch=g1&restored=1", false])"));
  EXPECT_EQ(state("g2"), Json::parse(R"(["?ch=g2&restored=1", false])"));
  EXPECT_EQ(server.page("g2").eval("return (await tessarinDesktop.info()).windowId"), "app-glimmerstave-2");
  EXPECT_EQ(state("ink"), Json::parse(R"(["?ch=ink", true])"));
  EXPECT_EQ(state("main"), Json::parse(R"(["", true])"));
  const std::string said = shell->stderr_text();
  for (const char* label : {"app-glimmerstave-1", "app-glimmerstave-2"}) {
    EXPECT_NE(said.find("the web process of window " + std::string(label) + " crashed; loading its page again"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(said.find("app-inkwell-1 crashed"), std::string::npos) << said;
}

TEST_F(SharedProcess, AHungProcessIsAskedAboutInBothItsWindowsAndReloadBringsBothBack) {
  const pid_t shared = open_windows();
  ASSERT_GT(shared, 0) << "no process of Glimmerstave's own";
  ::kill(shared, SIGSTOP);
  // The engine decides only once a page of the process has been asked for something.
  ASSERT_EQ(run_command("xdotool search --name '^Glimmer$' | head -n1 | xargs -I{} xdotool windowactivate --sync {} "
                        "mousemove --window {} 200 200 click 1 key a"),
            0);
  const bool asked_twice = eventually([&] { return find_windows("^Not responding$").size() == 2; }, 30s);
  const auto questions = find_windows("^Not responding$");
  ::kill(shared, SIGCONT);
  ASSERT_TRUE(asked_twice) << questions.size() << " questions; stderr: " << shell->stderr_text();
  const std::string said = shell->stderr_text();
  for (const char* label : {"app-glimmerstave-1", "app-glimmerstave-2"}) {
    EXPECT_NE(said.find("the web process of window " + std::string(label) + " does not respond"), std::string::npos)
        << said;
  }
  EXPECT_EQ(said.find("app-inkwell-1 does not respond"), std::string::npos) << said;
  EXPECT_EQ(said.find("window main does not respond"), std::string::npos) << said;
  // Answered again: the questions go by themselves, and nothing was reloaded.
  EXPECT_TRUE(eventually([&] { return find_windows("^Not responding$").empty(); }, 20s)) << "the questions stayed";
  EXPECT_EQ(state("g1"), Json::parse(R"(["?ch=g1", true])"));

  // One of the pages in an endless loop holds the other as well; the person's Reload in one
  // window brings both back, and no other.
  server.page("g2").eval("setTimeout(() => { for (;;) {} }, 100); return null");
  ASSERT_EQ(run_command("sleep 0.5; xdotool search --name '^Glimmer$' | head -n1 | xargs -I{} xdotool windowactivate "
                        "--sync {} mousemove --window {} 200 200 click 1 key a"),
            0);
  ASSERT_TRUE(eventually([&] { return find_windows("^Not responding$").size() == 2; }, 30s)) << shell->stderr_text();
  const int g1 = server.polls("g1"), g2 = server.polls("g2");
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + find_windows("^Not responding$").front() + " key alt+r"), 0);
  ASSERT_TRUE(eventually([&] { return server.polls("g1") > g1 && server.polls("g2") > g2; }, 30s))
      << shell->stderr_text();
  EXPECT_EQ(state("g1"), Json::parse(R"(["?ch=g1&restored=1", false])")) << shell->stderr_text();
  EXPECT_EQ(state("g2"), Json::parse(R"(["?ch=g2&restored=1", false])"));
  EXPECT_EQ(state("ink"), Json::parse(R"(["?ch=ink", true])"));
  EXPECT_EQ(state("main"), Json::parse(R"(["", true])"));
  EXPECT_TRUE(eventually([&] { return find_windows("^Not responding$").empty(); }, 20s)) << "a question stayed";
}

// A web process that stops (SIGSTOP looks to the shell as a page stuck in a loop does) is noticed
// after a few seconds: the person is asked whether to wait, and the question goes away by itself
// when the page answers again.
TEST_F(Recovery, AStoppedWebProcessIsNoticedAndTheQuestionGoesWhenItAnswersAgain) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  EXPECT_EQ(main().eval("window.before = true; return location.search"), "");
  const auto processes = web_processes(shell->pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t p : processes) ::kill(p, SIGSTOP);
  // The engine decides only once the page has been asked for something.
  ASSERT_EQ(run_command("xdotool search --name '^Fixture$' | head -n1 | xargs -I{} xdotool windowactivate --sync {} "
                        "mousemove --window {} 200 200 click 1 key a"),
            0);
  const auto question = wait_for_window("^Not responding$", 30s);
  for (pid_t p : processes) ::kill(p, SIGCONT);
  ASSERT_TRUE(question) << "the person was not asked; stderr: " << shell->stderr_text();
  EXPECT_NE(shell->stderr_text().find("the web process of window main does not respond"), std::string::npos)
      << shell->stderr_text();
  EXPECT_TRUE(eventually([&] { return find_windows("^Not responding$").empty(); }, 20s)) << "the question stayed";
  // Nothing was reloaded: the page is the one it was.
  EXPECT_EQ(main().eval("return [location.search, window.before]"), Json::parse(R"(["", true])"));
}

// The hub's page stuck in an endless loop: a tool's request that it held fails at once, and the
// person's Reload brings the page back through the way back of a crashed one.
TEST_F(Recovery, AHubInAnEndlessLoopFailsItsRelaysAndReloadsWhenThePersonSaysSo) {
  const fs::path shots = box.shots();
  write_hub(box, server, "");
  ASSERT_TRUE(launch());
  auto answered = tool_request_the_hub_holds();
  ASSERT_TRUE(eventually([&] { return main().eval("return window.held") == 1; }));

  main().eval("setTimeout(() => { for (;;) {} }, 100); return null");
  ASSERT_EQ(
      run_command("sleep 0.5; xdotool search --name '^Hub$' | head -n1 | xargs -I{} xdotool windowactivate --sync "
                  "{} mousemove --window {} 200 200 click 1 key a"),
      0);
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << "the held request still waits";
  EXPECT_EQ(answered.get(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error"}} 200)");
  const auto question = wait_for_window("^Not responding$", 30s);
  ASSERT_TRUE(question) << "the person was not asked; stderr: " << shell->stderr_text();
  screenshot(shots / "not-responding.png");
  const int polls = server.polls("main");
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + question->id + " key alt+r"), 0);
  ASSERT_TRUE(eventually([&] { return server.polls("main") > polls; }, 30s)) << "the hub did not come back";
  EXPECT_EQ(main().eval("return [location.search, (await tessarinDesktop.info()).windowId]"),
            Json::parse(R"(["?restored=1", "main"])"));
  EXPECT_TRUE(find_windows("^Not responding$").empty());
}

class Bounds : public ShellTest {};

// A process of its own that holds `count` connections to the loopback `port`, each having sent the
// start of a request and no more, until the test lets it go: its descriptors are not the test's.
class Strangers {
 public:
  Strangers(int port, int count) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int connected = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
        constexpr char kStart[] = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        (void)::send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL);
        ++connected;
      }
      const bool told = ::write(ready[1], &connected, sizeof connected) == sizeof connected;
      char byte;
      while (told && ::read(hold[0], &byte, 1) > 0) {
      }  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    if (m_pid > 0 && ::read(ready[0], &m_connected, sizeof m_connected) != sizeof m_connected) m_connected = 0;
    ::close(ready[0]);
  }
  ~Strangers() {
    if (m_hold >= 0) ::close(m_hold);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  int connected() const { return m_connected; }

 private:
  pid_t m_pid = -1;
  int m_hold = -1;
  int m_connected = 0;
};

// A hub under a hard limit of 1,024 descriptors, with 1,560 strangers trickling requests into the
// assistants' endpoint: the endpoint keeps to its share, so files still read and a window still
// opens, and the shell runs on.
TEST_F(Bounds, StrangersOnTheEndpointLeaveDescriptorsForFilesAndWindows) {
  write_hub(box, server);
  box.write("files/notes.txt", "hello");
  const std::string notes = (box.files() / "notes.txt").string();
  Shell::Options options;
  options.binary = fs::path("/usr/bin/prlimit");
  options.args = {"--nofile=1024:1024", shell_binary().string(), notes};
  ASSERT_TRUE(launch(options));
  const int port = main().eval("return (await tessarinDesktop.control.start()).port").get<int>();
  {
    Strangers strangers(port, 1560);
    EXPECT_EQ(strangers.connected(), 1560);
    EXPECT_EQ(
        main().eval("return new TextDecoder().decode(await tessarinDesktop.readFile(" + Json(notes).dump() + "))"),
        "hello");
    main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=app'}); return null", 60s);
    EXPECT_TRUE(server.wait_for_channel("app")) << shell->stderr_text();
    EXPECT_EQ(server.page("app").eval("return (await tessarinDesktop.info()).windowId"), "app-glimmerstave-1");
    EXPECT_TRUE(shell->running()) << shell->stderr_text();
  }
  EXPECT_EQ(main().eval("return (await tessarinDesktop.control.server()).running"), true);
}

// ---------------------------------------------------------------------------------------------
// What pages cannot have without the person

class Person : public ShellTest {
 protected:
  std::string window_id() {
    const auto window = wait_for_window("^Fixture$");
    return window ? window->id : "";
  }
  size_t count(const std::string& text) {
    const std::string err = shell->stderr_text();
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
};

// A page that adds 30 frames with https addresses, navigates to one and opens windows from a
// script and a timer starts the person's browser not once; standard error says so in one line.
// The person's click on a link opens it, and a click whose handler opens five windows opens one.
TEST_F(Person, OnlyThePersonOpensTheBrowserAndABurstOpensOne) {
  box.write_app(server, R"(<a id="link" href="https://example.org/clicked" style="font: 20px sans-serif">link</a>
    <button id="burst" style="font: 20px sans-serif">burst</button>
    <script>
      document.querySelector("#burst").addEventListener("click", () => {
        for (let i = 0; i < 5; i++) window.open("https://example.org/burst-" + i);
      });
    </script>)");
  ASSERT_TRUE(launch());
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  main().eval(R"(
    for (let i = 0; i < 30; i++) {
      const frame = document.createElement("iframe");
      frame.src = "https://example.org/frame-" + i;
      document.body.append(frame);
    }
    window.open("https://example.org/script");
    setTimeout(() => window.open("https://example.org/timer"), 100);
    return null)");
  main().eval("await new Promise((r) => setTimeout(r, 2000)); return null");
  EXPECT_EQ(box.read_opened_urls(), std::vector<std::string>{});
  EXPECT_EQ(count("the desktop's browser opens only for a click or a key of the person"), 1u) << shell->stderr_text();

  click(main(), window, "#link");
  ASSERT_TRUE(eventually([&] { return box.read_opened_urls().size() == 1; })) << shell->stderr_text();
  EXPECT_EQ(box.read_opened_urls(), std::vector<std::string>{"https://example.org/clicked"});
  EXPECT_EQ(main().eval("return location.href"), "tessarin://localhost/index.html");

  std::this_thread::sleep_for(1500ms);
  click(main(), window, "#burst");
  ASSERT_TRUE(eventually([&] { return box.read_opened_urls().size() == 2; })) << shell->stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(box.read_opened_urls(),
            (std::vector<std::string>{"https://example.org/clicked", "https://example.org/burst-0"}));
  EXPECT_EQ(count("the desktop's browser opens one address at a time and a few a minute"), 1u) << shell->stderr_text();
}

// Clipboard reads are for the application's own documents: a sandboxed frame in its page (its
// origin "null"), even on the person's click, reads nothing of what another program copied,
// while the page itself does.
TEST_F(Person, AFrameOfNoOriginReadsNoClipboardOnAClick) {
  constexpr const char* kReader = R"(
    <button id="read" style="position:fixed;inset:0;width:100%;height:100%;font:20px sans-serif">Read</button>
    <script>
      document.querySelector("#read").addEventListener("click", () => navigator.clipboard.readText().then(
          (text) => parent.postMessage({read: text}, "*"), (e) => parent.postMessage({read: e.name}, "*")));
    </script>)";
  std::string srcdoc;
  for (char c : std::string(kReader)) srcdoc += c == '"' ? "&quot;" : c == '&' ? "&amp;" : std::string(1, c);
  box.write_app(server, R"(<iframe id="sandboxed" sandbox="allow-scripts" style="width:300px;height:120px" srcdoc=")" +
                            srcdoc + R"("></iframe>)");
  ASSERT_TRUE(launch());
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  main().eval(R"(
    window.frameRead = null;
    addEventListener("message", (e) => { window.frameRead = e.data.read; });
    document.body.insertAdjacentHTML("beforeend", '<button id="own" style="font: 20px sans-serif">Read</button>');
    window.ownRead = null;
    document.querySelector("#own").addEventListener("click", () => navigator.clipboard.readText().then(
        (text) => { window.ownRead = text; }, (e) => { window.ownRead = e.name; }));
    return null)");
  ASSERT_EQ(run_command("printf 'copied elsewhere' | xclip -selection clipboard -t text/plain >/dev/null 2>&1"), 0);

  // Once the frame shows its button.
  main().eval("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 500))); return null");
  click_in_frame(main(), window, "#sandboxed");
  ASSERT_TRUE(eventually([&] { return main().eval("return window.frameRead") != nullptr; }))
      << "the frame's read never settled";
  EXPECT_EQ(main().eval("return window.frameRead"), "NotAllowedError");

  // The application's own document still reads after a click.
  click(main(), window, "#own");
  EXPECT_TRUE(eventually([&] { return main().eval("return window.ownRead") == "copied elsewhere"; }))
      << main().eval("return window.ownRead");
}

}  // namespace
}  // namespace e2e
