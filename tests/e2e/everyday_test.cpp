// What a person who lives in the application all day expects of its windows: a context menu of an
// application, spelling, the page asked before its window closes, the keys of a desktop
// application (with the page first), the clipboard, the desktop's dark style, and windows that fit
// the screen. Keys and clicks are real ones (xdotool, through the X server) into real windows.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "harness.h"
#include "settings_portal.h"

namespace e2e {
namespace {

// Keys typed into the window, as a person types them (XTEST, to the focused window).
void press(const std::string& window, const std::string& keys) {
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window + " key --clearmodifiers " + keys), 0) << keys;
}

void type_text(const std::string& window, const std::string& text) {
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window + " type --delay 30 '" + text + "'"), 0);
}

// Until the X server has handled the keys and clicks sent so far (xdotool waits for none of it),
// and the page has answered once more.
void settle(Page page) {
  run_command("xdotool sleep 0.3");
  page.eval("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))); return null");
}

// Keys the page saw, in order.
constexpr const char* kKeyLog = R"(<script>
  window.keys = [];
  addEventListener("keydown", (e) => keys.push((e.ctrlKey ? "ctrl+" : "") + e.key));
</script>)";

// Takes screenshots into `shot` until the window shows some of `colour` (its page has drawn).
bool shows_colour(const fs::path& shot, const WindowInfo& window, const std::string& colour) {
  return eventually(
      [&] {
        screenshot(shot);
        std::string share;
        run_command("convert '" + shot.string() + "' -crop " + std::to_string(window.width) + "x" +
                        std::to_string(window.height) + "+" + std::to_string(window.x) + "+" +
                        std::to_string(window.y) + " -fuzz 3% -fill black +opaque '" + colour +
                        "' -fill white -opaque '" + colour + "' -format '%[fx:mean]' info: 2>/dev/null",
                    &share);
        return std::atof(share.c_str()) > 0.002;
      },
      30s);
}

class Everyday : public ShellTest {
 protected:
  // The main window, not maximized, at a known place; its X window.
  std::string launch_placed(const std::string& body, Shell::Options options = {}) {
    box.place_main_window();
    box.write_app(server, std::string(kKeyLog) + body);
    EXPECT_TRUE(launch(std::move(options)));
    auto window = wait_for_window("^Fixture$");
    EXPECT_TRUE(window);
    return window ? window->id : "";
  }
};

// ---------------------------------------------------------------------------------------------
// The context menu

constexpr const char* kMenuPage = R"(
  <style>body { margin: 0; font: 20px sans-serif } .at { position: absolute; left: 20px }</style>
  <textarea id="text" class="at" style="top: 20px; width: 400px; height: 60px">helo</textarea>
  <a id="web" class="at" style="top: 120px" href="https://example.com/page">a web page</a>
  <a id="own" class="at" style="top: 170px" href="other.html">a page of the application</a>
  <input id="paste" class="at" style="top: 220px; width: 400px">
  <div id="blank" class="at" style="top: 300px; width: 300px; height: 200px"></div>)";

// A native menu takes the keyboard while it is open: a key the page still sees says no menu opened.
bool menu_opened(Page page, const std::string& window, const std::string& selector) {
  page.eval("keys.length = 0; return null");
  click(page, window, selector, 3);
  settle(page);
  press(window, "x");
  settle(page);
  const bool opened = page.eval("return keys.includes('x')") == false;
  if (opened) press(window, "Escape");
  settle(page);
  return opened;
}

TEST_F(Everyday, TheContextMenuHasNothingThatLosesWorkOrLeavesTheApplication) {
  const std::string window = launch_placed(kMenuPage);
  Page page = main();
  const fs::path shots = box.shots();
  // The engine's menu of a text field (editing, spelling) is there.
  EXPECT_TRUE(menu_opened(page, window, "#text"));
  // The page itself had only Back, Forward, Stop and Reload; a link of the application's own
  // only items to open, download or copy its private address: no menu at all.
  EXPECT_FALSE(menu_opened(page, window, "#blank"));
  EXPECT_FALSE(menu_opened(page, window, "#own"));
  EXPECT_EQ(page.eval("return [location.pathname, document.querySelector('#text').value]"),
            Json::parse(R"(["/index.html", "helo"])"));

  // A web link keeps "Copy Link Address" alone: its first item copies the address.
  click(page, window, "#web", 3);
  settle(page);
  screenshot(shots / "context-menu-web-link.png");
  press(window, "Down Return");
  settle(page);
  click(page, window, "#paste");
  press(window, "ctrl+v");
  EXPECT_TRUE(eventually(
      [&] { return page.eval("return document.querySelector('#paste').value") == "https://example.com/page"; }));
}

// A page that cancels contextmenu gets no native menu.
TEST_F(Everyday, APageThatCancelsTheContextMenuGetsNone) {
  const std::string window = launch_placed(
      std::string(kMenuPage) + "<script>addEventListener('contextmenu', (e) => e.preventDefault())</script>");
  EXPECT_FALSE(menu_opened(main(), window, "#text"));
}

// With the inspector on, the page's menu is "Inspect Element" alone.
TEST_F(Everyday, TheInspectorKeepsItsItem) {
  const std::string window = launch_placed(kMenuPage, {.env = {{"TESSARIN_DESKTOP_INSPECTOR", "1"}}});
  Page page = main();
  click(page, window, "#blank", 3);
  settle(page);
  press(window, "Down Return");
  EXPECT_TRUE(wait_for_window("Web Inspector", 30s)) << "the inspector did not open";
}

// ---------------------------------------------------------------------------------------------
// Spelling

// In the person's languages, falling back to a dictionary that is there (this machine has
// English only): the first suggestion of a misspelled word replaces it.
TEST_F(Everyday, AMisspelledWordGetsSuggestionsEvenWithoutADictionaryOfTheLocale) {
  const std::string window = launch_placed(kMenuPage, {.env = {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de_DE:de"}}});
  Page page = main();
  click(page, window, "#text", 3);
  settle(page);
  screenshot(box.shots() / "context-menu-spelling.png");
  press(window, "Down Return");
  EXPECT_TRUE(eventually([&] {
    const Json value = page.eval("return document.querySelector('#text').value");
    return value != "helo" && value.get<std::string>().size() >= 3;
  })) << page.eval("return document.querySelector('#text').value");
}

// ---------------------------------------------------------------------------------------------
// Closing asks the page

constexpr const char* kAsksBeforeLeaving =
    "<div id='blank' style='height: 300px'></div><script>addEventListener('beforeunload', (e) => { "
    "e.preventDefault(); e.returnValue = ''; });</script>";

// Windows whose title is exactly `title`: the main window and, while it shows, the leave-page
// dialog, which carries its window's title.
std::size_t windows_titled(const std::string& title) { return find_windows("^" + title + "$").size(); }

TEST_F(Everyday, APageThatAsksKeepsItsWindowUntilThePersonLeaves) {
  const std::string window = launch_placed(kAsksBeforeLeaving);
  Page page = main();
  click(page, window, "#blank");  // the engine asks only for a page the person has used
  settle(page);

  press(window, "ctrl+w");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; }, 20s)) << "no leave-page dialog";
  screenshot(box.shots() / "leave-page-dialog.png");
  // Staying (Escape, the dialog's default) keeps the window, its page and its state.
  press(find_windows("^Fixture$").back(), "Escape");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 1; }));
  EXPECT_EQ(page.eval("return 'still here'"), "still here");
  EXPECT_TRUE(shell->running());

  // The window manager's close (Alt+F4, as the title bar's button) asks the same; leaving ends the shell
  // as closing its last window does.
  press(window, "alt+F4");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; })) << "no leave-page dialog";
  press(find_windows("^Fixture$").back(), "alt+l");
  const auto status = shell->wait(20s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A signal ends the shell as before, without asking any page, also while a leave question is
// open (its modal dialog holds the keys and the pointer): the windows close at once through their
// own handlers, and the window state is saved.
TEST_F(Everyday, ASignalEndsTheShellWithoutAskingThePage) {
  for (const bool question_open : {false, true}) {
    SCOPED_TRACE(question_open ? "with the leave question open" : "nothing asked yet");
    const std::string window = launch_placed(kAsksBeforeLeaving);
    click(main(), window, "#blank");
    settle(main());
    if (question_open) {
      press(window, "ctrl+w");
      ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; }, 20s)) << "no leave-page dialog";
    }
    ::kill(shell->pid(), SIGTERM);
    const auto status = shell->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell->stderr_text();
    EXPECT_NE(read_text(box.window_state_file()).find(R"("width":1000)"), std::string::npos);
    ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 0; }));
    fs::remove(box.window_state_file());
  }
}

// A page that keeps leaving by itself (here, reloading) once the person used it: its question is
// shown once, and for a few seconds after the person stays, the page's next tries stay unasked;
// then it is asked again. A close the person asks for is asked at once.
TEST_F(Everyday, APageThatKeepsLeavingByItselfIsAskedOnlyOnceInAWhile) {
  const std::string window = launch_placed(std::string(kAsksBeforeLeaving) + R"(<script>
    window.tries = 0;
    addEventListener("beforeunload", () => { tries++; });
    addEventListener("click", () => { window.timer ??= setInterval(() => location.reload(), 700); });
  </script>)");
  Page page = main();
  click(page, window, "#blank");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; }, 20s)) << "no leave-page dialog";
  press(find_windows("^Fixture$").back(), "Escape");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 1; }));

  // Three more tries, each kept on the same page without a dialog.
  ASSERT_TRUE(eventually([&] { return page.eval("return tries").get<int>() >= 4 || windows_titled("Fixture") == 2; }));
  EXPECT_EQ(windows_titled("Fixture"), 1u) << "asked again at once";
  EXPECT_GE(page.eval("return tries").get<int>(), 4);

  // Later the page is asked about again.
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; }, 20s)) << "never asked again";
  screenshot(box.shots() / "leave-page-asked-again.png");
  press(find_windows("^Fixture$").back(), "Escape");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 1; }));

  page.eval("clearInterval(timer); return null");
  press(window, "ctrl+w");
  ASSERT_TRUE(eventually([] { return windows_titled("Fixture") == 2; })) << "the person's close was not asked";
  press(find_windows("^Fixture$").back(), "alt+l");
  const auto status = shell->wait(20s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The suite's windows closed by the hub (qs_close_window) ask their page the same way.
TEST_F(Everyday, ASuiteWindowThatAsksStaysWhenThePersonStays) {
  write_hub(box, server,
            "<!doctype html><title>Glimmer</title><body>" + std::string(kAsksBeforeLeaving) +
                "<script src='/driver.js' data-channel='one'></script>");
  ASSERT_TRUE(launch());
  main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave'}); return null");
  ASSERT_TRUE(server.wait_for_channel("one"));
  auto app = wait_for_window("^Glimmer$");
  ASSERT_TRUE(app);
  click(server.page("one"), app->id, "#blank");
  settle(server.page("one"));

  const Json before = main().eval("return (await tessarinDesktop.windows.list()).length");
  server.page("one").run("await tessarinDesktop.windows.closeSelf(); return null");
  ASSERT_TRUE(eventually([] { return windows_titled("Glimmer") == 2; })) << "no leave-page dialog";
  press(find_windows("^Glimmer$").back(), "Escape");
  ASSERT_TRUE(eventually([] { return windows_titled("Glimmer") == 1; }));
  const Json listed = main().eval("return (await tessarinDesktop.windows.list()).length");
  EXPECT_EQ(listed, before) << "the window was told closed";
}

// ---------------------------------------------------------------------------------------------
// Keys

constexpr const char* kFindPage = R"(
  <p style="font: 20px sans-serif">A needle, a haystack, another needle, and a last needle.</p>
  <input id="field" style="width: 300px">)";

TEST_F(Everyday, ZoomKeysAndTheWheelZoomAndTheWindowKeepsItsZoom) {
  std::string window = launch_placed(kFindPage);
  Page page = main();
  const int normal = page.eval("return innerWidth").get<int>();
  auto width_at = [&](double zoom) { return static_cast<int>(normal / zoom + 0.5); };
  auto width_is = [&](double zoom) {
    return eventually([&] { return std::abs(page.eval("return innerWidth").get<int>() - width_at(zoom)) <= 1; });
  };
  press(window, "ctrl+plus");
  EXPECT_TRUE(width_is(1.1));
  press(window, "ctrl+equal");
  EXPECT_TRUE(width_is(1.25));
  press(window, "ctrl+minus ctrl+minus ctrl+minus");
  EXPECT_TRUE(width_is(0.9));
  press(window, "ctrl+0");
  EXPECT_TRUE(width_is(1.0));
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + window + " mousemove --window " + window +
                        " 300 300 keydown ctrl click 4 keyup ctrl"),
            0);
  EXPECT_TRUE(width_is(1.1)) << "Ctrl with the wheel did not zoom";
  EXPECT_EQ(page.eval("return keys.filter((k) => !k.endsWith('Control') && !k.endsWith('Shift'))"),
            Json::parse(R"(["ctrl++", "ctrl+=", "ctrl+-", "ctrl+-", "ctrl+-", "ctrl+0"])"))
      << "the page saw the keys first";

  // The next run shows the page at the zoom it had (its page on a channel of its own: the last
  // poll of the page before may still wait for a job).
  shell->stop();
  EXPECT_NE(read_text(box.window_state_file()).find(R"("zoom":1.1)"), std::string::npos);
  box.write_page(server, "index.html", "again", kFindPage);
  shell = std::make_unique<Shell>(box);
  ASSERT_TRUE(server.wait_for_channel("again"));
  page = server.page("again");
  EXPECT_TRUE(width_is(1.1));
}

TEST_F(Everyday, APageThatTakesAKeyKeepsIt) {
  const std::string window = launch_placed(std::string(kFindPage) + R"(<script>
    addEventListener("keydown", (e) => { if (e.ctrlKey && "=fw".includes(e.key)) e.preventDefault(); });
  </script>)");
  Page page = main();
  const Json before = page.eval("return innerWidth");
  click(page, window, "#field");
  press(window, "ctrl+equal ctrl+f ctrl+w");
  type_text(window, "typed");
  EXPECT_TRUE(eventually([&] { return page.eval("return document.querySelector('#field').value") == "typed"; }))
      << "a find bar took the typing";
  EXPECT_EQ(page.eval("return innerWidth"), before);
  EXPECT_TRUE(shell->running());
}

TEST_F(Everyday, FindInPageSelectsMatchesAndEscapeGivesThePageItsKeysBack) {
  const std::string window = launch_placed(kFindPage);
  Page page = main();
  click(page, window, "#field");
  press(window, "ctrl+f");
  type_text(window, "needle");
  press(window, "Return Return");
  settle(page);
  screenshot(box.shots() / "find-bar.png");
  EXPECT_EQ(page.eval("return getSelection().toString()"), "needle");
  EXPECT_EQ(page.eval("return document.querySelector('#field').value"), "") << "the typing went to the page";
  // Escape closes the bar; the page has its keys again.
  press(window, "Escape");
  run_command("xdotool sleep 0.6");  // the bar slides away
  click(page, window, "#field");
  type_text(window, "abc");
  EXPECT_TRUE(eventually([&] { return page.eval("return document.querySelector('#field').value") == "abc"; }));
}

TEST_F(Everyday, F11TogglesFullScreenAndCtrlWCloses) {
  const std::string window = launch_placed(kFindPage);
  press(window, "F11");
  EXPECT_TRUE(eventually([&] { return window_info(window)->fullscreen; }));
  press(window, "F11");
  EXPECT_TRUE(eventually([&] { return !window_info(window)->fullscreen; }));
  press(window, "ctrl+w");
  const auto status = shell->wait(20s);
  ASSERT_TRUE(status) << "Ctrl+W did not close the main window";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(Everyday, CtrlQClosesEveryWindow) {
  write_hub(box, server);
  ASSERT_TRUE(launch());
  main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=one'}); return null");
  ASSERT_TRUE(server.wait_for_channel("one"));
  auto app = wait_for_window("^Glimmer$");
  ASSERT_TRUE(app);
  press(app->id, "ctrl+q");
  const auto status = shell->wait(20s);
  ASSERT_TRUE(status) << "Ctrl+Q left windows open";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// ---------------------------------------------------------------------------------------------
// The clipboard

// What another program copied (the engine lets a page read back what its own origin wrote
// without asking, so the text comes from elsewhere).
TEST_F(Everyday, OwnDocumentsReadTheClipboardAfterAClickAndOthersDoNot) {
  constexpr const char* kReader = R"(
    document.body.insertAdjacentHTML("beforeend", '<button id="read" style="font: 20px sans-serif">Read</button>');
    window.read = null;
    document.querySelector("#read").addEventListener("click", () => navigator.clipboard.readText().then(
        (text) => { window.read = text; }, (e) => { window.read = e.name; }));
    return null)";
  const std::string window = launch_placed("");
  Page page = main();
  page.eval(kReader);
  ASSERT_EQ(run_command("printf 'from the desktop' | xclip -selection clipboard -t text/plain >/dev/null 2>&1"), 0);
  click(page, window, "#read");
  EXPECT_TRUE(eventually([&] { return page.eval("return window.read") == "from the desktop"; }))
      << page.eval("return window.read");

  ASSERT_TRUE(navigate("main", serve_foreign_page("/foreign.html", "foreign"), "foreign"));
  Page other = server.page("foreign");
  other.eval(kReader);
  click(other, window, "#read");
  EXPECT_TRUE(eventually([&] { return other.eval("return window.read") == "NotAllowedError"; }))
      << other.eval("return window.read");
}

// ---------------------------------------------------------------------------------------------
// The desktop's style

TEST_F(Everyday, PagesFollowTheDesktopsDarkStyleAtStartAndWhenItChanges) {
  SettingsPortal portal(1);
  ASSERT_TRUE(portal.ready()) << "the stand-in portal did not get its name";
  box.write_app(server);
  ASSERT_TRUE(launch());
  Page page = main();
  auto dark = [&] { return page.eval("return matchMedia('(prefers-color-scheme: dark)').matches").get<bool>(); };
  EXPECT_TRUE(eventually([&] { return dark(); })) << "the portal's dark style did not reach the page";
  portal.set(2);
  EXPECT_TRUE(eventually([&] { return !dark(); })) << "a change to light did not reach the page";
  portal.set(1);
  EXPECT_TRUE(eventually([&] { return dark(); }));
  EXPECT_EQ(portal.reads(), 1);

  // The shell's own sign-in window is dark too.
  main().eval("await tessarinDesktop.account.open(); return null");
  auto window = wait_for_window("^Sign in to " SHELL_SERVICE_HOST "$");
  ASSERT_TRUE(window);
  const fs::path shot = box.shots() / "sign-in-dark-from-portal.png";
  // Its page shows with the dark primary button, on the dark background.
  EXPECT_TRUE(shows_colour(shot, *window, "#ff6b81")) << "the page did not show dark";
  std::string colour;
  run_command("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(window->x + 20) + "," +
                  std::to_string(window->y + window->height / 2) + "}]' info: 2>/dev/null",
              &colour);
  EXPECT_EQ(colour, "srgb(21,24,29)") << "the sign-in window's background";
}

// ---------------------------------------------------------------------------------------------
// The person's language

// German texts under a German locale, from the catalogue built with the shell. The machine need
// not have the locale: the test makes one of its own.
TEST_F(Everyday, TheShellsOwnTextsAreInThePersonsLanguage) {
  const fs::path locales = box.dir / "locales";
  fs::create_directories(locales);
  ASSERT_EQ(run_command("localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' 2>&1"), 0);
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"LANG", "de_DE.UTF-8"}, {"LOCPATH", locales.string()}},
                      .unset_env = {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}}));
  // The download's Save dialog: its title is the shell's, its buttons GTK's own.
  main().start_download("text", "notes.txt");
  auto dialog = wait_for_window("^Speichern$", 30s);
  ASSERT_TRUE(dialog) << "the Save dialog's title is not German";
  run_command("xdotool sleep 1");
  screenshot(box.shots() / "save-dialog-german.png");
  press(dialog->id, "Escape");

  // The sign-in window and its page. Error texts pages are promised stay English; the page's own
  // texts, its language and its script's texts follow the catalogue.
  main().eval("await tessarinDesktop.account.open(); return null");
  auto sign_in = wait_for_window("^Bei " SHELL_SERVICE_HOST " anmelden$", 30s);
  ASSERT_TRUE(sign_in) << "the sign-in window's title is not German";
  EXPECT_TRUE(shows_colour(box.shots() / "sign-in-german.png", *sign_in, "#b3122e")) << "the page did not show";
  const Json page = main().eval(R"(
    const html = await (await fetch("/.shell/account.html")).text();
    const doc = new DOMParser().parseFromString(html, "text/html");
    const texts = JSON.parse(doc.getElementById("texts").textContent);
    return { lang: doc.documentElement.lang, title: doc.title,
             button: doc.querySelector("[data-act=sign-in]").textContent, minutes: texts.minutes.slice(0, 2) };)");
  EXPECT_EQ(page["lang"], "de");
  EXPECT_EQ(page["title"], "Bei " SHELL_SERVICE_HOST " anmelden");
  EXPECT_EQ(page["button"], "Code anfordern");
  EXPECT_EQ(page["minutes"], Json::parse(R"(["Der Code gilt noch %d Minute.", "Der Code gilt noch %d Minuten."])"));
}

// ---------------------------------------------------------------------------------------------
// Recent files

// What the command line and a later launch hand over is in the desktop's recent files, with a
// command that opens it in this program (not the application id, which is no command).
TEST_F(Everyday, FilesFromTheCommandLineAndALaterLaunchAreRecentFiles) {
  box.write_app(server);
  box.write(box.files() / "first.txt", "1");
  box.write(box.files() / "second.txt", "2");
  ASSERT_TRUE(launch({.args = {(box.files() / "first.txt").string()}}));
  Shell later(box, {.args = {(box.files() / "second.txt").string()}});
  ASSERT_TRUE(later.wait(20s));
  const fs::path recent = box.data_home() / "recently-used.xbel";
  // The bookmark file quotes the whole command.
  const std::string command = "exec=\"&apos;" + shell_binary().string() + " %u&apos;\"";
  EXPECT_TRUE(eventually([&] {
    const std::string text = read_text(recent);
    return text.find("first.txt") != std::string::npos && text.find("second.txt") != std::string::npos &&
           text.find(command) != std::string::npos;
  })) << read_text(recent);
  EXPECT_EQ(read_text(recent).find(std::string(SHELL_APP_ID) + " %u"), std::string::npos);
}

// One hand-over of many files (a drop, a launch with a folder's worth of them) adds its first few
// to the recent files, not all: the list keeps what else the person used.
TEST_F(Everyday, OneHandOverAddsOnlyAFewRecentFiles) {
  box.write_app(server);
  std::vector<std::string> args;
  for (int i = 0; i < 12; ++i) {
    const fs::path file = box.files() / ("handed-" + std::to_string(100 + i) + ".txt");
    box.write(file, "x");
    args.push_back(file.string());
  }
  ASSERT_TRUE(launch({.args = args}));
  const fs::path recent = box.data_home() / "recently-used.xbel";
  ASSERT_TRUE(eventually([&] { return read_text(recent).find("handed-104.txt") != std::string::npos; }))
      << read_text(recent);
  const std::string text = read_text(recent);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "handed-" + std::to_string(100 + i) + ".txt";
    EXPECT_EQ(text.find(name) != std::string::npos, i < 5) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Windows that fit the screen

// At twice the scale, 960 x 600 logical pixels are more than this 1920 x 1080 screen holds.
TEST_F(Everyday, TheMainWindowFitsTheScreenAtTwiceTheScale) {
  box.write_app(server);
  ASSERT_TRUE(launch({.env = {{"GDK_SCALE", "2"}}}));
  auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually([&] {
    window = window_info(window->id);
    return window && window->width > 0 && window->width <= 1920 && window->height <= 1080;
  })) << window->width
      << "x" << window->height;
  EXPECT_GE(window->y, 0);
  EXPECT_GE(window->x, 0);
}

}  // namespace
}  // namespace e2e
