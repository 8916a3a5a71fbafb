// The application's content: the private scheme as pages meet it, where pages may navigate,
// pop-ups, and the window title.

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "harness.h"

namespace e2e {
namespace {

class Content : public ShellTest {};

TEST_F(Content, PagesFetchTheApplicationFilesWithTheirHeaders) {
  const std::string large(200 * 1024, 'x');  // past what is read whole: streamed from the file
  box.write_app(server, "",
                {{"data/table.JSON", R"({"rows":3})"},
                 {"docs/index.html", "<p>docs</p>"},
                 {"data/rows.csv", "a,b\n1,2\n"},
                 {"media/large.bin", large}});
  box.write_shell_json(R"({"headers":{"X-Zeta":"last","X-Alpha":"first"}})");
  ASSERT_TRUE(launch());
  Page page = server.page("main");
  Json got = page.eval(R"(
    const probe = async (url, method = "GET", headers = {}) => {
      const r = await fetch(url, { method, headers });
      return { status: r.status, text: r.statusText, type: r.headers.get("content-type"), nosniff: r.headers.get("x-content-type-options"),
               cache: r.headers.get("cache-control"), alpha: r.headers.get("x-alpha"), zeta: r.headers.get("x-zeta"),
               length: r.headers.get("content-length"), body: await r.text() };
    };
    return {
      json: await probe("/data/table.JSON?x=1"),
      head: await probe("/data/table.JSON", "HEAD"),
      docs: await probe("/docs"),
      missing: await probe("/nothing/here.txt"),
      escape: await probe("/docs/%2e%2e%2findex.html"),
      account: await probe("/.shell/account.html?from=test"),
      csv: await probe("/data/rows.csv"),
      large: await probe("/media/large.bin"),
      largeHead: await probe("/media/large.bin", "HEAD"),
      part: await probe("/media/large.bin", "GET", { Range: "bytes=100-199999" }),
      past: await probe("/media/large.bin", "GET", { Range: "bytes=999999999-" }),
    };)");
  // The page sees the reason phrase of each status, as an HTTP server would send it (the
  // engine's wording for 416 is the older "Requested Range Not Satisfiable").
  for (const auto& [probe, status, text] :
       {std::tuple{"json", 200, "OK"}, std::tuple{"part", 206, "Partial Content"},
        std::tuple{"missing", 404, "Not Found"}, std::tuple{"past", 416, "Range Not Satisfiable"}}) {
    EXPECT_EQ(got[probe]["status"], status) << probe;
    EXPECT_TRUE(got[probe]["text"].get<std::string>().ends_with(text)) << probe << ": " << got[probe]["text"];
  }
  EXPECT_EQ(got["json"]["status"], 200);
  EXPECT_EQ(got["json"]["type"], "application/json; charset=utf-8");
  EXPECT_EQ(got["json"]["nosniff"], "nosniff");
  EXPECT_EQ(got["json"]["cache"], "no-cache");
  EXPECT_EQ(got["json"]["alpha"], "first");
  EXPECT_EQ(got["json"]["body"], R"({"rows":3})");
  EXPECT_EQ(got["json"]["length"], "10");
  EXPECT_EQ(got["head"]["status"], 200);
  EXPECT_EQ(got["head"]["body"], "");
  EXPECT_EQ(got["head"]["length"], "10");  // what GET would send
  EXPECT_EQ(got["csv"]["type"], "text/csv; charset=utf-8");
  EXPECT_EQ(got["large"]["length"], std::to_string(large.size()));
  EXPECT_EQ(got["large"]["body"].get<std::string>().size(), large.size());
  EXPECT_EQ(got["largeHead"]["length"], std::to_string(large.size()));
  EXPECT_EQ(got["largeHead"]["body"], "");
  EXPECT_EQ(got["part"]["status"], 206);
  EXPECT_EQ(got["part"]["length"], "199900");
  EXPECT_EQ(got["part"]["body"].get<std::string>().size(), 199900u);
  EXPECT_EQ(got["docs"]["body"], "<p>docs</p>");
  EXPECT_EQ(got["missing"]["status"], 404);
  EXPECT_EQ(got["missing"]["body"], "Not found");
  EXPECT_EQ(got["missing"]["length"], "9");
  EXPECT_EQ(got["missing"]["zeta"], "last");  // configured headers go on every answer
  EXPECT_EQ(got["escape"]["status"], 404);
  EXPECT_EQ(got["account"]["status"], 200);
  EXPECT_EQ(got["account"]["type"], "text/html; charset=utf-8");
  EXPECT_NE(got["account"]["body"].get<std::string>().find("<html"), std::string::npos);
  EXPECT_EQ(got["account"]["length"], std::to_string(got["account"]["body"].get<std::string>().size()));
}

TEST_F(Content, OutsideLinksOpenInTheBrowserAndTheWindowStays) {
  box.write_app(server,
                R"(<a id="web" href="https://example.org/from-link">web</a>
                   <a id="mail" href="mailto:someone@example.org">mail</a>
                   <a id="blank" target="_blank" href="https://example.org/new-window">new window</a>)");
  ASSERT_TRUE(launch());
  Page page = server.page("main");
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  // Real clicks, since only the person opens the browser, a little apart as a hand makes them.
  for (const std::string id : {"#web", "#mail", "#blank"}) {
    click(page, window->id, id);
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_TRUE(eventually([&] { return box.read_opened_urls().size() == 3; }))
      << "opened: " << box.read_opened_urls().size();
  auto urls = box.read_opened_urls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/from-link", "https://example.org/new-window",
                                            "mailto:someone@example.org"}));
  // The page is still the application's, and no other window opened.
  EXPECT_EQ(page.eval("return location.href"), "tessarin://localhost/index.html");
  EXPECT_EQ(find_windows(".").size(), 1u);
}

TEST_F(Content, OnlyWebMailAndTelephoneAddressesGoToTheDesktop) {
  box.write("files/note.txt", "local");
  const std::string local = "file://" + (box.files() / "note.txt").string();
  box.write_app(server, "<a id=\"file\" href=\"" + local + "\">file</a>" + R"(
                   <a id="smb" href="smb://server/share">share</a>
                   <a id="steam" href="steam://run/1">program</a>
                   <a id="popup" target="_blank" href="smb://server/popup">share in a new window</a>
                   <a id="web" href="https://example.org/last">web</a>)");
  ASSERT_TRUE(launch());
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  for (const std::string id : {"#file", "#smb", "#steam", "#popup", "#web"}) {
    click(server.page("main"), window->id, id);
    std::this_thread::sleep_for(300ms);
  }
  // The web address, clicked last, arrives; nothing else was handed over.
  ASSERT_TRUE(eventually([&] { return !box.read_opened_urls().empty(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(box.read_opened_urls(), std::vector<std::string>{"https://example.org/last"});
  EXPECT_EQ(server.page("main").eval("return location.href"), "tessarin://localhost/index.html");
  // WebKit itself keeps a page from loading file: addresses; the others reach the shell, which
  // says why it did not hand them over.
  const std::string err = shell->stderr_text();
  for (const std::string refused : {"smb://server/share", "steam://run/1"}) {
    EXPECT_NE(err.find("not opening " + refused), std::string::npos) << refused << "\n" << err;
  }
}

TEST_F(Content, OwnNavigationsStayInTheWindow) {
  box.write_app(server);
  box.write_page(server, "second.html", "second");
  std::string marked;
  server.handle("/mark", [&](const Server::Request& r) {
    marked = r.body;
    return Server::Response{};
  });
  ASSERT_TRUE(launch());
  // Leaving the page a moment later lets its answer reach the test first.
  server.page("main").eval("setTimeout(() => { location.href = 'second.html'; }, 100); return null");
  ASSERT_TRUE(server.wait_for_channel("second", 10s));
  // A data: address is the application's own too (WebKit itself keeps scripts from sending the
  // main frame to one, so a frame shows it).
  const std::string data_page =
      "data:text/html,<script>fetch('" + server.url("/mark") + "', {method: 'POST', body: 'from data'})</script>";
  server.page("second").eval("const f = document.createElement('iframe'); f.src = " + Json(data_page).dump() +
                             "; document.body.append(f); return null");
  EXPECT_TRUE(eventually([&] { return marked == "from data"; }));
  EXPECT_TRUE(box.read_opened_urls().empty());
}

TEST_F(Content, PopUpsOpenInsideTiedToTheirOpenerWithoutTheBridge) {
  box.write_app(server);
  box.write_page(server, "popup.html", "popup", "", /*title=*/"");
  ASSERT_TRUE(launch());
  Page main = server.page("main");
  main.eval("window.marker = 'opener-here'; return null");
  main.open_popup("popup.html", "width=420,height=300");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Page popup = server.page("popup");
  Json seen = popup.eval(R"(return {
      opener: window.opener && window.opener.marker,
      bridge: typeof window.tessarinDesktop,
      flags: typeof window.__qsShellFlags,
    })");
  EXPECT_EQ(seen["opener"], "opener-here");
  EXPECT_EQ(seen["bridge"], "undefined");
  EXPECT_EQ(seen["flags"], "undefined");
  // Titled like the window that asked for it was built (the display name), until its own page
  // gives a title.
  EXPECT_TRUE(wait_for_window(std::string("^") + SHELL_PRODUCT_NAME + "$"));
  popup.eval("document.title = 'Popup title'; return null");
  EXPECT_TRUE(wait_for_window("^Popup title$"));

  // An outside address asked for by window.open on the person's click goes to the browser instead.
  main.eval(
      R"(document.body.insertAdjacentHTML("beforeend", '<button id="out" style="font: 20px sans-serif">Out</button>');
               document.querySelector("#out").addEventListener("click", () => {
                 window.gotNull = window.open("https://example.org/popup") === null;
               });
               return null)");
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  click(main, window->id, "#out");
  EXPECT_TRUE(
      eventually([&] { return box.read_opened_urls() == std::vector<std::string>{"https://example.org/popup"}; }));
  EXPECT_EQ(main.eval("return window.gotNull"), true);
}

TEST_F(Content, APopUpAskedForOffScreenIsBroughtOnScreen) {
  box.write_app(server);
  box.write_page(server, "popup.html", "popup", "", "Far away");
  ASSERT_TRUE(launch());
  server.page("main").open_popup("popup.html", "left=6000,top=5000,width=400,height=300");
  auto popup = wait_for_window("^Far away$");
  ASSERT_TRUE(popup);
  // Enough of it shows on the screen for the person to reach it.
  auto visible = [](int a0, int a1, int limit) { return std::min(a1, limit) - std::max(a0, 0); };
  const std::string id = popup->id;
  EXPECT_TRUE(eventually([&] {
    popup = window_info(id);
    return popup && visible(popup->x, popup->x + popup->width, 1920) >= 64 &&
           visible(popup->y, popup->y + popup->height, 1080) >= 32;
  })) << (popup ? std::to_string(popup->width) + "x" + std::to_string(popup->height) + " at " +
                      std::to_string(popup->x) + "," + std::to_string(popup->y)
                : "gone");
}

TEST_F(Content, TheWindowTitleFollowsTheDocumentTitleButNotAnEmptyOne) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  Page page = server.page("main");
  page.eval("document.title = 'Sketch 1'; return null");
  ASSERT_TRUE(wait_for_window("^Sketch 1$"));
  page.eval("document.title = ''; return null");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(find_windows("^Sketch 1$").size(), 1u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A dialog the engine runs for a page is a wait, not a hang: the page does not answer while it
// is open, and the shell neither asks "Not responding" nor logs it. The person clicks and types
// into the window meanwhile, which is what makes the engine check on the page.
class ModalWaits : public ShellTest {
 protected:
  void poke_for_a_while() {
    // Not --sync: the window manager does not let a window under a modal dialog be active.
    for (int i = 0; i < 3; ++i) {
      run_command(
          "xdotool search --name '^Fixture$' | head -n1 | xargs -I{} xdotool windowactivate {} sleep 0.3 "
          "mousemove --window {} 200 200 click 1 key Control_L sleep 2");
    }
  }
  void expect_no_question() {
    EXPECT_TRUE(find_windows("^Not responding$").empty());
    EXPECT_EQ(shell->stderr_text().find("does not respond"), std::string::npos) << shell->stderr_text();
  }
};

TEST_F(ModalWaits, ThePrintDialogIsNoHangAndAStuckPageStillIs) {
  // The file back end only: the others look for printers on buses the test has not.
  box.write("home/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-print-backends=file\n");
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval("setTimeout(() => { window.print(); window.printed = true; }, 100); return null");
  const auto dialog = wait_for_window("^Print$", 40s);
  ASSERT_TRUE(dialog) << shell->stderr_text();
  poke_for_a_while();
  screenshot(box.shots() / "print-dialog.png");
  ASSERT_FALSE(find_windows("^Print$").empty());
  expect_no_question();

  ASSERT_EQ(run_command("xdotool windowactivate --sync " + dialog->id + " key Escape"), 0);
  EXPECT_TRUE(eventually([&] { return find_windows("^Print$").empty(); }));
  EXPECT_EQ(main().eval("return window.printed"), true) << shell->stderr_text();
  expect_no_question();

  // A page stuck after its dialog closed is noticed as before.
  main().eval("setTimeout(() => { for (;;) {} }, 100); return null");
  poke_for_a_while();
  EXPECT_TRUE(wait_for_window("^Not responding$", 30s)) << shell->stderr_text();
  EXPECT_NE(shell->stderr_text().find("the web process of window main does not respond"), std::string::npos);
}

TEST_F(ModalWaits, ScriptDialogsAreNoHang) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  const struct {
    std::string call;
    Json answer;  // what the page has once the person pressed Enter
  } cases[] = {
      {"alert('Saved')", nullptr},
      {"confirm('Discard the sketch?')", true},
      {"prompt('Name', 'Sketch 2')", "Sketch 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    main().eval("window.answer = 'none'; setTimeout(() => { window.answer = " + c.call +
                " ?? null; }, 100); return null");
    poke_for_a_while();
    expect_no_question();
    ASSERT_EQ(run_command("xdotool search --name '^Fixture$' | head -n1 | xargs -I{} xdotool windowactivate --sync {} "
                          "key Return"),
              0);
    EXPECT_EQ(main().eval("return window.answer"), c.answer) << shell->stderr_text();
  }
}

class Console : public ShellTest {};

// With the inspector on, the pages' console messages reach standard error, one line each with
// the window, the level, the kind, the source and its line; what a page writes cannot break the
// line or drive the terminal.
TEST_F(Console, MessagesGoToStandardErrorWithTheInspectorOn) {
  box.write_app(server, "<script src=\"tools.js\"></script>",
                {{"tools.js",
                  "// the page's own script\n"
                  "console.warn('careful');\n"
                  "console.error('broken\\nSpoofed: \\u001b[31mred\\u202e');\n"
                  "notAFunction();\n"}});
  ASSERT_TRUE(launch({.env = {{"TESSARIN_DESKTOP_INSPECTOR", "1"}}}));
  main().eval("console.info('from the driver'); return null");
  const std::string prefix = "Tessarin desktop shell: console of window main: ";
  const std::vector<std::string> lines = {
      prefix + "warning (console) tessarin://localhost/tools.js:2: careful\n",
      prefix + "error (console) tessarin://localhost/tools.js:3: broken\\nSpoofed: [31mred\n",
      prefix +
          "error (javascript) tessarin://localhost/tools.js:4: ReferenceError: Can't find variable: notAFunction\n",
  };
  EXPECT_TRUE(eventually([&] { return shell->stderr_text().find("from the driver") != std::string::npos; }))
      << shell->stderr_text();
  for (const std::string& line : lines) EXPECT_NE(shell->stderr_text().find(line), std::string::npos) << line;
  EXPECT_NE(shell->stderr_text().find(prefix + "info (console) "), std::string::npos);
}

TEST_F(Console, MessagesStayInThePageWithoutTheInspector) {
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval("console.error('unseen'); return null");
  // A message that would have been written by now (the page answered after it) was not.
  main().eval("return null");
  EXPECT_EQ(shell->stderr_text().find("console of window"), std::string::npos) << shell->stderr_text();
}

class Threads : public ShellTest {};

// With "threads" in shell.json the application's pages and their workers have SharedArrayBuffer,
// and their process loads nothing of another origin: no frame, no fetch, no image. The page
// reports through its console (the switch that writes it to standard error), as even the test's
// driver is another origin's.
TEST_F(Threads, TheApplicationsPagesShareMemoryAndLoadOnlyTheirOwn) {
  int foreign_loads = 0;
  for (const std::string path : {"/frame", "/data", "/worker-data", "/image.png"}) {
    server.handle(path, [&](const Server::Request&) {
      ++foreign_loads;
      return Server::Response{200, "text/html", "<script>console.log('foreign frame ran')</script>"};
    });
  }
  const std::string foreign = "http://tessarin.localhost:" + std::to_string(server.port());
  box.write_shell_json(R"({"threads": true})");
  box.write("app/root/index.html", "<!doctype html><title>Fixture</title><iframe src=\"" + foreign +
                                       "/frame\"></iframe><img src=\"" + foreign +
                                       "/image.png\"><script src=\"threads.js\"></script>");
  box.write("app/root/own.txt", "own text");
  box.write("app/root/threads.js", R"(
    const shared = new SharedArrayBuffer(4);
    const worker = new Worker(URL.createObjectURL(new Blob([
      "onmessage = async (e) => { Atomics.store(new Int32Array(e.data.shared), 0, 42); " +
      "const outside = await fetch(e.data.url).then(() => 'loaded', () => 'refused'); " +
      "postMessage(typeof SharedArrayBuffer + ' ' + outside); };"])));
    worker.onmessage = async (e) => {
      const own = await (await fetch("own.txt")).text();
      const outside = await fetch(")" + foreign +
                                       R"(/data").then(() => "loaded", () => "refused");
      console.log(`threads: worker ${e.data}, shared ${new Int32Array(shared)[0]}, own ${own}, outside ${outside}`);
    };
    worker.postMessage({ shared, url: ")" +
                                       foreign + R"(/worker-data" });
  )");
  shell = std::make_unique<Shell>(box, Shell::Options{.env = {{"TESSARIN_DESKTOP_INSPECTOR", "1"}}});
  const std::string expected = "threads: worker function refused, shared 42, own own text, outside refused";
  EXPECT_TRUE(eventually([&] { return shell->stderr_text().find(expected) != std::string::npos; }, 30s))
      << shell->stderr_text();
  EXPECT_EQ(foreign_loads, 0);
  EXPECT_EQ(shell->stderr_text().find("foreign frame ran"), std::string::npos);
}

}  // namespace
}  // namespace e2e
