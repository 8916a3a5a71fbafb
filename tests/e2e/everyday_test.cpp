// What a person who lives in the application all day expects of its windows: a context menu of an
// application, spelling, the page asked before its window closes, the keys of a desktop
// application (with the page first), the clipboard, the desktop's dark style, and windows that fit
// the screen. Keys and clicks are real ones (xdotool, through the X server) into real windows.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "accessible.h"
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

// The shell's widgets on the accessibility bus, where a screen reader reads them.
const Shell::Options kReadable{.unset_env = {"NO_AT_BRIDGE"}};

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

// No address of the private scheme leaves through the menu: "Copy Image" copies the image alone,
// and selected text has no "Copy Link with Highlight" (an address of the page).
TEST_F(Everyday, CopyImageCopiesTheImageWithoutItsAddress) {
  box.write(box.root() / "pic.png", "");
  ASSERT_EQ(run_command("convert -size 64x64 'xc:#c0392b' 'png:" + (box.root() / "pic.png").string() + "'"), 0);
  const std::string window = launch_placed(
      std::string(kMenuPage) + R"(<img id="pic" class="at" style="top: 360px" src="pic.png" width="64" height="64">
                                <p id="words" class="at" style="top: 560px">some words</p>)",
      kReadable);
  Page page = main();
  auto items = [&] {
    std::vector<std::string> names;
    for (const Accessible& a : accessibles_of(shell->pid())) {
      if (a.role == "menu item" && a.showing) names.push_back(a.name);
    }
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  page.eval("getSelection().selectAllChildren(document.querySelector('#words')); return null");
  click(page, window, "#words", 3);
  ASSERT_TRUE(eventually([&] { return has(items(), "Copy"); }));
  EXPECT_FALSE(has(items(), "Copy Link with Highlight"));
  press(window, "Escape");
  settle(page);

  click(page, window, "#pic", 3);
  ASSERT_TRUE(eventually([&] { return has(items(), "Copy Image"); })) << testing::PrintToString(items());
  ASSERT_TRUE(activate(shell->pid(), "menu item", "Copy Image"));
  std::string targets;
  EXPECT_TRUE(eventually([&] {
    run_command("xclip -selection clipboard -t TARGETS -o 2>/dev/null", &targets);
    return targets.find("image/png") != std::string::npos && targets.find("text/uri-list") == std::string::npos;
  })) << targets;
  std::string text;
  run_command("xclip -selection clipboard -o 2>/dev/null", &text);
  EXPECT_EQ(text.find("tessarin:"), std::string::npos) << text;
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

// "Add to Dictionary" and "Ignore" work from a plain right-click on a misspelled word: the word
// is no longer marked, and an added word is in the person's own dictionary.
TEST_F(Everyday, AMisspelledWordIsAddedToTheDictionaryOrIgnoredFromItsMenu) {
  const std::string window = launch_placed(
      std::string(kMenuPage) +
          R"(<textarea id="other" class="at" style="top: 520px; width: 400px; height: 60px">wrold</textarea>)",
      kReadable);
  Page page = main();
  auto item = [&](const std::string& name) -> std::optional<Accessible> {
    for (const Accessible& a : accessibles_of(shell->pid())) {
      if (a.role == "menu item" && a.name == name && a.showing) return a;
    }
    return std::nullopt;
  };
  for (const auto& [choice, field] :
       std::vector<std::pair<std::string, std::string>>{{"Add to Dictionary", "#text"}, {"Ignore", "#other"}}) {
    SCOPED_TRACE(choice);
    click(page, window, field, 3);
    ASSERT_TRUE(eventually([&] { return item(choice).has_value(); })) << "no " << choice << " in the menu";
    EXPECT_TRUE(item(choice)->sensitive);
    if (choice == "Ignore") screenshot(box.shots() / "context-menu-misspelled-word.png");
    ASSERT_TRUE(activate(shell->pid(), "menu item", choice));
    settle(page);
    // The word's menu again: the engine no longer has anything to say about its spelling.
    click(page, window, field, 3);
    ASSERT_TRUE(eventually([&] { return item("Paste").has_value(); }));
    EXPECT_FALSE(item("Add to Dictionary") || item("Ignore")) << "the word is still marked";
    press(window, "Escape");
    settle(page);
  }
  std::string added;
  run_command("cat '" + (box.config_home() / "enchant").string() + "'/*.dic 2>/dev/null", &added);
  EXPECT_NE(added.find("helo"), std::string::npos) << "the personal dictionary: " << added;
  EXPECT_EQ(added.find("wrold"), std::string::npos) << "an ignored word went into the dictionary";
}

// The sign-in window opens over the window it came from, as a dialog does.
TEST_F(Everyday, TheSignInWindowOpensOverItsWindow) {
  const std::string window = launch_placed("");
  main().eval("await tessarinDesktop.account.open(); return null");
  auto sign_in = wait_for_window("^Sign in to " SHELL_SERVICE_HOST "$");
  ASSERT_TRUE(sign_in);
  const auto parent = window_info(window);
  ASSERT_TRUE(parent);
  EXPECT_NEAR(sign_in->x + sign_in->width / 2, parent->x + parent->width / 2, 40) << sign_in->x;
  EXPECT_NEAR(sign_in->y + sign_in->height / 2, parent->y + parent->height / 2, 60) << sign_in->y;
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
    addEventListener("keydown", (e) => { if (e.ctrlKey && "=fwz".includes(e.key)) e.preventDefault(); });
  </script>)");
  Page page = main();
  const Json before = page.eval("return innerWidth");
  click(page, window, "#field");
  press(window, "ctrl+equal ctrl+f ctrl+w");
  type_text(window, "typed");
  EXPECT_TRUE(eventually([&] { return page.eval("return document.querySelector('#field').value") == "typed"; }))
      << "a find bar took the typing";
  press(window, "ctrl+z");
  settle(page);
  EXPECT_EQ(page.eval("return document.querySelector('#field').value"), "typed") << "the shell undid the typing";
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

// What the find bar's count says, as a screen reader reads it ("2 of 3"), or "".
std::string find_count(pid_t shell) {
  for (const Accessible& a : accessibles_of(shell)) {
    if (a.role == "label" && a.showing && a.name.find(" of ") != std::string::npos) return a.name;
  }
  return "";
}

TEST_F(Everyday, TheFindCountFollowsEnterAndShiftEnterAndWraps) {
  const std::string window = launch_placed(kFindPage, kReadable);
  press(window, "ctrl+f");
  type_text(window, "needle");
  ASSERT_TRUE(eventually([&] { return find_count(shell->pid()) == "1 of 3"; })) << find_count(shell->pid());
  for (const auto& [keys, count] : std::vector<std::pair<std::string, std::string>>{
           {"Return", "2 of 3"}, {"Return", "3 of 3"}, {"Return", "1 of 3"}, {"shift+Return", "3 of 3"}}) {
    press(window, keys);
    EXPECT_TRUE(eventually([&] { return find_count(shell->pid()) == count; }))
        << keys << ": " << find_count(shell->pid()) << ", not " << count;
    if (count == "2 of 3") screenshot(box.shots() / "find-bar-after-enter.png");
  }
}

// Undo and Redo in the page's fields, by key and from the field's menu, as far as the engine can.
TEST_F(Everyday, UndoAndRedoByKeyAndFromTheFieldsMenu) {
  const std::string window = launch_placed(kFindPage, kReadable);
  Page page = main();
  auto value = [&] { return page.eval("return document.querySelector('#field').value").get<std::string>(); };
  click(page, window, "#field");
  type_text(window, "typed");
  ASSERT_TRUE(eventually([&] { return value() == "typed"; }));
  for (const auto& [keys, after] : std::vector<std::pair<std::string, std::string>>{
           {"ctrl+z", ""}, {"ctrl+shift+z", "typed"}, {"ctrl+z", ""}, {"ctrl+y", "typed"}}) {
    press(window, keys);
    EXPECT_TRUE(eventually([&] { return value() == after; })) << keys << ": " << value();
  }

  // The field's menu has both, enabled as they can run: Undo now, Redo once something was undone.
  auto menu_item = [&](const std::string& name) -> std::optional<Accessible> {
    for (const Accessible& a : accessibles_of(shell->pid())) {
      if (a.role == "menu item" && a.name == name && a.showing) return a;
    }
    return std::nullopt;
  };
  click(page, window, "#field", 3);
  ASSERT_TRUE(eventually([&] { return menu_item("Undo").has_value(); })) << "no Undo in the menu";
  EXPECT_TRUE(eventually([&] { return menu_item("Undo")->sensitive; }));
  EXPECT_FALSE(menu_item("Redo")->sensitive);
  screenshot(box.shots() / "context-menu-text-field.png");
  press(window, "Down Return");  // the first item
  EXPECT_TRUE(eventually([&] { return value() == ""; })) << value();
  click(page, window, "#field", 3);
  ASSERT_TRUE(eventually([&] { return menu_item("Redo").has_value(); }));
  EXPECT_TRUE(eventually([&] { return menu_item("Redo")->sensitive; }));
  press(window, "Escape");
}

// After a page's element went full screen, the program still ends cleanly and keeps the window's
// state, whether the page is still full screen or has left it, ended by the desktop or by Ctrl+W.
struct FullscreenEnd {
  const char* name;
  bool still_fullscreen;
  bool by_signal;  // SIGTERM; otherwise Ctrl+W
};

void PrintTo(const FullscreenEnd& end, std::ostream* out) { *out << end.name; }

class ElementFullscreen : public Everyday, public testing::WithParamInterface<FullscreenEnd> {};

TEST_P(ElementFullscreen, TheProgramEndsCleanly) {
  const std::string window = launch_placed(R"H(
    <button id="go" style="position: fixed; left: 0; top: 0; width: 300px; height: 200px"
            onclick="document.documentElement.requestFullscreen()">Full screen</button>)H");
  Page page = main();
  click(page, window, "#go");
  ASSERT_TRUE(eventually([&] { return window_info(window)->fullscreen; })) << "the page did not go full screen";
  ASSERT_TRUE(eventually([&] { return page.eval("return !!document.fullscreenElement") == true; }));
  if (!GetParam().still_fullscreen) {
    page.eval("await document.exitFullscreen(); return null");
    ASSERT_TRUE(eventually([&] { return !window_info(window)->fullscreen; }));
  }
  if (GetParam().by_signal) ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
  else press(window, "ctrl+w");
  const auto status = shell->wait(20s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << shell->stderr_text();
  const Json state = Json::parse(read_text(box.window_state_file()));
  EXPECT_EQ(state["main"]["width"], 1000) << state.dump();
  EXPECT_EQ(state["main"]["height"], 700) << state.dump();
}

INSTANTIATE_TEST_SUITE_P(Ends, ElementFullscreen,
                         testing::Values(FullscreenEnd{"SignalWhileFullscreen", true, true},
                                         FullscreenEnd{"CtrlWWhileFullscreen", true, false},
                                         FullscreenEnd{"SignalAfterLeaving", false, true},
                                         FullscreenEnd{"CtrlWAfterLeaving", false, false}),
                         [](const testing::TestParamInfo<FullscreenEnd>& info) { return info.param.name; });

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
// A window's end

// What holds on to a window's web view (its find bar, shown) lets go of it before the view goes:
// each kind of window closes with its find bar open, by Ctrl+W and by the window manager's close
// (Alt+F4 is openbox's), and the rest of the program goes on.
struct OtherWindow {
  const char* kind;
  const char* title;  // a regular expression
  std::function<void()> open;
};

void close_each_with_its_find_bar(Shell& shell, const std::vector<OtherWindow>& kinds) {
  for (const OtherWindow& kind : kinds) {
    for (const char* close : {"ctrl+w", "alt+F4"}) {
      SCOPED_TRACE(std::string(kind.kind) + ", closed by " + close);
      kind.open();
      auto window = wait_for_window(kind.title, 30s);
      ASSERT_TRUE(window);
      press(window->id, "ctrl+f");
      type_text(window->id, "needle");
      run_command("xdotool sleep 0.3");
      press(window->id, close);
      ASSERT_TRUE(eventually([&] { return find_windows(kind.title).empty(); })) << "the window stayed";
      run_command("xdotool sleep 0.5");
      ASSERT_TRUE(shell.running()) << shell.stderr_text();
    }
  }
}

// The main window's end ends the program, cleanly.
void close_main_with_its_find_bar(Shell& shell, const std::string& title) {
  auto window = wait_for_window(title);
  ASSERT_TRUE(window);
  press(window->id, "ctrl+f");
  type_text(window->id, "needle");
  press(window->id, "ctrl+w");
  const auto status = shell.wait(20s);
  ASSERT_TRUE(status) << "the main window stayed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << shell.stderr_text();
}

TEST_F(Everyday, AWindowClosedWithItsFindBarOpenLeavesTheProgramRunning) {
  box.write_app(server, kFindPage, {{"popup.html", std::string("<title>Other</title>") + kFindPage}});
  ASSERT_TRUE(launch());
  const std::vector<OtherWindow> kinds = {
      {"a pop-up", "^Other$", [this] { main().open_popup("popup.html", "width=500,height=400"); }},
      {"the sign-in window", "^Sign in to " SHELL_SERVICE_HOST "$",
       [this] { main().eval("await tessarinDesktop.account.open(); return null"); }},
  };
  ASSERT_NO_FATAL_FAILURE(close_each_with_its_find_bar(*shell, kinds));
  EXPECT_EQ(main().eval("return 'still here'"), "still here");
  close_main_with_its_find_bar(*shell, "^Fixture$");
}

// A pop-up whose page closes it (window.close()) while the person has its menu or its find bar open.
TEST_F(Everyday, APopUpThatClosesItselfWhileItsMenuOrFindBarIsOpenLeavesTheProgramRunning) {
  box.write_app(server, "",
                {{"closing.html", std::string("<title>Closing</title>") + kFindPage +
                                      "<script>setTimeout(() => close(), 2500)</script>"}});
  ASSERT_TRUE(launch());
  for (const char* open : {"the menu", "the find bar"}) {
    SCOPED_TRACE(open);
    main().open_popup("closing.html", "width=500,height=400");
    auto popup = wait_for_window("^Closing$");
    ASSERT_TRUE(popup);
    if (std::string(open) == "the menu") {
      ASSERT_EQ(run_command("xdotool windowactivate --sync " + popup->id + " mousemove --window " + popup->id +
                            " 60 60 click 3"),
                0);
    } else {
      press(popup->id, "ctrl+f");
    }
    ASSERT_TRUE(eventually([] { return find_windows("^Closing$").empty(); })) << "the pop-up stayed";
    run_command("xdotool sleep 0.5 key Escape");
    ASSERT_TRUE(shell->running()) << shell->stderr_text();
  }
  EXPECT_EQ(main().eval("return 'still here'"), "still here");
}

TEST_F(Everyday, ASuiteWindowClosedWithItsFindBarOpenLeavesTheHubRunning) {
  write_hub(box, server, app_page("Glimmer", kFindPage));
  ASSERT_TRUE(launch());
  const std::vector<OtherWindow> kinds = {
      {"an application window", "^Glimmer$",
       [this] { main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave'}); return null"); }},
  };
  ASSERT_NO_FATAL_FAILURE(close_each_with_its_find_bar(*shell, kinds));
  close_main_with_its_find_bar(*shell, "^Hub$");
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
