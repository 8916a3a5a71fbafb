// The suite's windows: labels, the checks of qs_windows_open, places and places.json, the window
// events and the list, over a fake desktop.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/host.h"
#include "files/grants.h"
#include "protocol/site.h"
#include "fake_windows.h"
#include "replies.h"
#include "temp_dir.h"
#include "windows/suite.h"
#include "windows/window_commands.h"

namespace shell {
namespace {

using testing_support::error_text;
using testing_support::show;

using FakeDesktop = testing_support::FakeWindows;

class SuiteTest : public testing_support::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    write("app/index.html", "hub");
    write("app/apps/glimmerstave/index.html", "g");
    write("app/apps/inkwell/index.html", "i");
    write("files/a.txt", "a");
    // The hub is there and has the focus before any test starts, but has no geometry. Tests of a
    // missing hub erase this entry.
    desk.windows["main"] = {"Orrery", true, std::nullopt};
    site = Site(path("app"), {});
    grants.grant_file(path("files/a.txt"));
  }

  // A suite whose builder records what it was asked for and opens the window on the fake desktop.
  Suite& suite(bool is_suite = true) {
    // The suite is made at the first call because its paths need the temporary folder, which is
    // not there yet when the fixture's members are initialised. is_suite therefore counts only at
    // that first call; later calls return the same object with its counter and places.
    if (!m_suite) {
      m_suite.emplace(path("app"), is_suite, path("data/places.json"));
      // The handler is kept under the window's label so that event() can call it later. The new
      // window has neither focus nor geometry, so it has no place to remember until a test gives
      // it one.
      m_suite->set_window_builder([this](const AppWindowSpec& spec, std::function<void(WindowEvent)> on_event) {
        built.push_back(spec);
        handlers[spec.label] = std::move(on_event);
        desk.windows[spec.label] = {spec.title, false, std::nullopt};
        return Result<>();
      });
    }
    return *m_suite;
  }

  Invocation open_call(const std::string& args, const std::string& caller = "main") {
    // The command name is repeated in the decoding errors, so the expected texts depend on it. The
    // arguments are wrapped under the key args; passing the text null therefore makes a call whose
    // key is present but null.
    Invocation call;
    call.command = "qs_windows_open";
    call.window = caller;
    call.args = parse_json(R"({"args":)" + args + "}").value();
    return call;
  }
  std::string open(const std::string& args, const std::string& caller = "main") {
    return show(windows_open(suite(), grants, site, desk, open_call(args, caller)));
  }
  // at() throws for a label whose window was never built, so a misspelt label fails the test and
  // does not pass silently.
  void event(const std::string& label, WindowEvent e) { handlers.at(label)(e); }
  // A file that cannot be read gives an empty string, so comparing with "" asks whether nothing
  // was written.
  std::string places_file() { return read_file(path("data/places.json")).value_or(""); }

  FakeDesktop desk;
  Grants grants{std::nullopt};
  // A placeholder until SetUp assigns the site over the app folder, whose path is not known this
  // early.
  Site site{"", {}};
  std::vector<AppWindowSpec> built;
  std::map<std::string, std::function<void(WindowEvent)>> handlers;

 private:
  std::optional<Suite> m_suite;
};

TEST(SuiteLabels, ApplicationOfALabel) {
  // The split is at the last hyphen: app-a-b-4294967295 belongs to a-b, and app-x--1 to "x-". What
  // follows must be digits only and fit 32 bits, so 4294967295 is the largest number that passes.
  // Both the name and the number are required, which rules out app-7 and app-x-.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"main", "orrery"},
      {"app-glimmerstave-1", "glimmerstave"},
      {"app-a-b-4294967295", "a-b"},
      {"app-x-4294967296", std::nullopt},  // does not fit 32 bits
      {"app-x-", std::nullopt},
      {"app-x-1a", std::nullopt},
      {"app-x--1", "x-"},
      {"app-7", std::nullopt},
      {"popup-0", std::nullopt},
      {"account", std::nullopt},
      {"Main", std::nullopt},
  };
  for (const auto& [label, app] : cases) EXPECT_EQ(Suite::app_of_label(label), app) << label;
}

TEST(SuiteLabels, SearchTexts) {
  // Text that is not empty must start with a question mark. The limit counts that mark: 1 + 511 =
  // 512 bytes pass, 1 + 512 = 513 do not. A fragment, a space, a backslash, a control character
  // and bytes outside ASCII are refused; escapes such as %20 are the way to carry them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"?a=1", true},
      {"?file=x%20y", true},
      {"?", true},
      {"a=1", false},
      {"?a=1#top", false},
      {"?a=b c", false},
      {"?a\\b", false},
      {"?\x7f", false},
      {"?é", false},
      {"?" + std::string(511, 'a'), true},
      {"?" + std::string(512, 'a'), false},
  };
  for (const auto& [search, ok] : cases) EXPECT_EQ(is_valid_search(search), ok) << search;
}

TEST_F(SuiteTest, RefusedOpensLeaveNoTrace) {
  const std::string b = path("files/b.txt");
  write("files/b.txt", "b");
  struct Case {
    std::string args, caller, expected;
    bool suite = true;
  };
  // Each row has one reason to fail. orrery is refused although it is what the label main maps to,
  // so the hub cannot be opened a second time this way. In the last row one path is granted and
  // the other is not: the whole call is refused and names the path at fault, it does not open with
  // the permitted file alone.
  const std::vector<Case> cases = {
      {R"({"app":"glimmerstave"})", "main", "off: not the suite", false},
      {R"({"app":"glimmerstave"})", "app-inkwell-1", "not_allowed: only the hub opens windows"},
      {R"({"app":"Glimmerstave"})", "main", "unknown app"},
      {R"({"app":"glimmer-stave"})", "main", "unknown app"},
      {R"({"app":")" + std::string(33, 'a') + R"("})", "main", "unknown app"},
      {R"({"app":"orrery"})", "main", "unknown app"},
      {R"({"app":"missing"})", "main", "unknown app"},
      {R"({"app":""})", "main", "unknown app"},
      {R"({"app":"glimmerstave","search":"a=1"})", "main", "bad search"},
      {R"({"app":"glimmerstave","search":"?a=1#top"})", "main", "bad search"},
      {R"({"app":"glimmerstave","search":"?a=b c"})", "main", "bad search"},
      {R"({"app":"glimmerstave","search":"?)" + std::string(512, 'a') + R"("})", "main", "bad search"},
      {R"({"app":"glimmerstave","paths":[")" + path("files/a.txt") + R"(",")" + b + R"("]})", "main",
       "not_allowed: " + b},
  };
  for (const Case& c : cases) {
    // Each row gets its own suite so that its counter starts afresh; desk and grants are shared,
    // which is why the scripts are cleared at the end of the loop.
    Suite refusing(path("app"), c.suite, std::nullopt);
    bool called = false;
    refusing.set_window_builder([&](const AppWindowSpec&, std::function<void(WindowEvent)>) {
      called = true;
      return Result<>();
    });
    EXPECT_EQ(show(windows_open(refusing, grants, site, desk, open_call(c.args, c.caller))), error_text(c.expected))
        << c.args;
    EXPECT_FALSE(called) << c.args;
    EXPECT_TRUE(desk.scripts.empty()) << c.args;
    EXPECT_FALSE(grants.allows(b)) << c.args;
    // No counter value was taken.
    if (c.suite) {
      // A valid call on the same suite must still get number 1. It comes after the checks of
      // called and scripts, because this call does reach the builder and does tell the hub.
      // Outside the suite it would be refused as well, so that row skips it.
      EXPECT_EQ(show(windows_open(refusing, grants, site, desk, open_call(R"({"app":"glimmerstave"})"))),
                R"({"id":"app-glimmerstave-1"})");
    }
    desk.scripts.clear();
  }
}

TEST_F(SuiteTest, ArgumentsAreDecodedBeforeTheChecks) {
  // Each call has a single flaw, and the reply describes it in terms of the argument's form, not
  // with "unknown app" or the like. Null under the key args is reported as if the key were
  // missing.
  EXPECT_EQ(open(R"({"paths":[]})"),
            error_text("invalid args `args` for command `qs_windows_open`: missing field `app`"));
  EXPECT_EQ(
      open(R"({"app":"glimmerstave","paths":[1]})"),
      error_text("invalid args `args` for command `qs_windows_open`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(open("null"), error_text("command qs_windows_open missing required key args"));
}

TEST_F(SuiteTest, OpensNumberedWindowsAndHandsThemTheirFiles) {
  const std::string a = path("files/a.txt");
  // One counter serves all applications: inkwell gets 3 after the two glimmerstave windows, so a
  // number alone tells windows apart. The search text goes into the address as given, its %20
  // still encoded.
  EXPECT_EQ(open(R"({"app":"glimmerstave","paths":[")" + a + R"("],"search":"?file=x%20y"})"),
            R"({"id":"app-glimmerstave-1"})");
  EXPECT_EQ(open(R"({"app":"glimmerstave"})"), R"({"id":"app-glimmerstave-2"})");
  EXPECT_EQ(open(R"({"app":"inkwell"})"), R"({"id":"app-inkwell-3"})");
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].url, "tessarin://localhost/apps/glimmerstave/index.html?file=x%20y");
  EXPECT_EQ(built[0].title, "glimmerstave");
  // No remembered place: the default size, maximized, placed by the system.
  EXPECT_EQ(built[0].width, 1440);
  EXPECT_EQ(built[0].height, 900);
  EXPECT_TRUE(built[0].maximized);
  EXPECT_FALSE(built[0].position);
  // The hub hears of each window.
  ASSERT_EQ(desk.scripts.size(), 3u);
  EXPECT_EQ(
      desk.scripts[0],
      (std::pair<std::string, std::string>{
          "main",
          R"(window.__qsDesktopWindows&&window.__qsDesktopWindows({"id":"app-glimmerstave-1","type":"opened"}))"}));
  // The files reach the new window's page once.
  EXPECT_EQ(suite().take_pending("app-glimmerstave-1"), std::vector<std::string>{a});
  EXPECT_TRUE(suite().take_pending("app-glimmerstave-1").empty());
  EXPECT_TRUE(suite().take_pending("app-glimmerstave-2").empty());
}

// A file under a granted folder that the hub hands to a window stays reached through the
// folder, where a link cannot lead out of it.
TEST_F(SuiteTest, FilesUnderAGrantedFolderStayWithinIt) {
  write("files/outside.txt", "secret");
  write("files/set/main.qssheets", "sheets");
  // The link lies inside the folder about to be granted and points to a file outside it. That
  // outside file has no grant of its own.
  std::filesystem::create_symlink(path("files/outside.txt"), path("files/set/evil"));
  grants.grant_dir(path("files/set"));
  const std::string evil = path("files/set/evil"), sheets = path("files/set/main.qssheets");
  EXPECT_EQ(open(R"({"app":"glimmerstave","paths":[")" + evil + R"(",")" + sheets + R"("]})"),
            R"({"id":"app-glimmerstave-1"})");
  for (const std::string& p : {evil, sheets}) {
    // Being reached through the folder is what matters: the result must name files/set as the
    // folder for the link as well as for the ordinary file.
    const auto reached = grants.reach(p);
    ASSERT_TRUE(reached) << p;
    EXPECT_EQ(reached->folder, path("files/set")) << p;
  }
  // Opening the window must not add single-file grants for the two paths. The list still holds
  // only a.txt from SetUp; an entry for evil would let the link be followed by itself, outside the
  // folder's bounds.
  EXPECT_EQ(grants.snapshot().files, std::vector<std::string>{path("files/a.txt")});
  EXPECT_EQ(suite().take_pending("app-glimmerstave-1"), (std::vector<std::string>{evil, sheets}));
}

TEST_F(SuiteTest, ABuildFailureIsTheCommandsAnswer) {
  Suite failing(path("app"), true, std::nullopt);
  failing.set_window_builder([](const AppWindowSpec&, std::function<void(WindowEvent)>) -> Result<> {
    return fail("the web view could not be created");
  });
  const std::string a = path("files/a.txt");
  EXPECT_EQ(
      show(windows_open(failing, grants, site, desk, open_call(R"({"app":"glimmerstave","paths":[")" + a + R"("]})"))),
      error_text("the web view could not be created"));
  // The label is the one the window would have had. No files may wait under it, and the hub must
  // not hear of a window that does not exist.
  EXPECT_TRUE(failing.take_pending("app-glimmerstave-1").empty());
  EXPECT_TRUE(desk.scripts.empty());
}

TEST_F(SuiteTest, PlacesFollowTheWindowAndAreWrittenOnClose) {
  ASSERT_EQ(open(R"({"app":"glimmerstave"})"), R"({"id":"app-glimmerstave-1"})");
  const std::string label = "app-glimmerstave-1";
  desk.windows[label].geometry = WindowGeometry{300, 200, 1000, 700, false, 1};
  // The event carries no coordinates. The suite reads the geometry from desk, so the assignment
  // before it decides what is remembered.
  event(label, WindowEvent::MovedOrResized);
  EXPECT_EQ(suite().place("glimmerstave"), (Place{300, 200, 1000, 700, false}));
  EXPECT_EQ(places_file(), "") << "a move is kept in memory only";

  desk.windows[label].geometry = WindowGeometry{320, 210, 1010, 710, false, 1};
  // No move is reported for the second geometry, so the 320 and 210 in the file can only come from
  // reading the window again when the close was requested.
  event(label, WindowEvent::CloseRequested);
  // Written on the suite's own thread: the main thread does not wait for the disk.
  const std::string written = R"({"glimmerstave":{"x":320,"y":210,"w":1010,"h":710,"maximized":false}})";
  // Polls for at most 500 times 10 milliseconds, about five seconds, and stops as soon as the text
  // matches. The comparison after it reports what was there if the time ran out.
  for (int i = 0; i < 500 && places_file() != written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(places_file(), written);
  // By the time Destroyed arrives the window is gone from the desktop, so its place can no longer
  // be read; it has to have been taken at the close request.
  desk.windows.erase(label);
  desk.scripts.clear();
  event(label, WindowEvent::Destroyed);
  ASSERT_EQ(desk.scripts.size(), 1u);
  EXPECT_NE(desk.scripts[0].second.find(R"({"id":"app-glimmerstave-1","type":"closed"})"), std::string::npos);
  // Written atomically: nothing but the file itself in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("data")), std::filesystem::directory_iterator()), 1);

  // The next window of the application opens there; the next run knows it too.
  ASSERT_EQ(open(R"({"app":"glimmerstave"})"), R"({"id":"app-glimmerstave-2"})");
  EXPECT_EQ(built.back().position, (std::pair{320, 210}));
  EXPECT_EQ(built.back().width, 1010);
  EXPECT_FALSE(built.back().maximized);
  // Built while the first suite is still alive, so what it knows can only have come from the file.
  Suite next_run(path("app"), true, path("data/places.json"));
  EXPECT_EQ(next_run.place("glimmerstave"), (Place{320, 210, 1010, 710, false}));
}

// Places remembered in a burst all reach the file, the last of each application's winning,
// whichever of the background writes takes them; save_places writes at once, as the program's
// end needs.
TEST_F(SuiteTest, EveryPlaceRememberedReachesTheFile) {
  for (std::uint32_t i = 1; i <= 200; ++i) {
    // Odd numbers go to inkwell and even ones to glimmerstave, so the last places are 199 and 200.
    // Any other number in the file would be an older place that overtook the last one.
    suite().remember_place(i % 2 ? "inkwell" : "glimmerstave", Place{static_cast<std::int32_t>(i), 0, i, i, false});
  }
  // The file is read straight after this without polling, so the call may return only once
  // everything remembered is on disk.
  suite().save_places();
  EXPECT_EQ(places_file(), R"({"glimmerstave":{"x":200,"y":0,"w":200,"h":200,"maximized":false},)"
                           R"("inkwell":{"x":199,"y":0,"w":199,"h":199,"maximized":false}})");
  Suite next_run(path("app"), true, path("data/places.json"));
  EXPECT_EQ(next_run.place("inkwell"), (Place{199, 0, 199, 199, false}));
}

TEST_F(SuiteTest, APlaceIsUsedOnlyOnAMonitorAndAtLeastTheMinimumSize) {
  struct Case {
    Place place;
    bool used;
    int width, height;
  };
  // A place counts when at least 64 by 32 pixels of the window lie on the monitor: x = 1856 leaves
  // 1920 - 1856 = 64, and y = 1048 leaves 1080 - 1048 = 32, while one pixel more fails. A usable
  // place has its size raised to at least 960 by 600 and cut to at most 32767 each way. An
  // unusable one is dropped entirely, size included, for the default 1440 by 900.
  const std::vector<Case> cases = {
      {{100, 100, 500, 400, true}, true, 960, 600},
      {{1856, 100, 800, 600, false}, true, 960, 600},    // 64 pixels across on the monitor
      {{1857, 100, 800, 600, false}, false, 1440, 900},  // 63
      {{100, 1048, 1000, 700, false}, true, 1000, 700},  // 32 down
      {{100, 1049, 1000, 700, false}, false, 1440, 900},
      {{-3000, -3000, 1000, 700, false}, false, 1440, 900},
      {{0, 0, 4294967295u, 4294967295u, false}, true, 32767, 32767},
  };
  for (const Case& c : cases) {
    suite().remember_place("inkwell", c.place);
    built.clear();
    // The counter goes on through the rows, so only the start of the reply is compared and not the
    // label.
    ASSERT_EQ(open(R"({"app":"inkwell"})").substr(0, 6), R"({"id":)");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].position.has_value(), c.used) << c.place.x << "," << c.place.y;
    // A rejected place also loses its maximized flag; the window then opens maximized as if
    // nothing had been remembered.
    EXPECT_EQ(built[0].maximized, c.used ? c.place.maximized : true);
    EXPECT_EQ(built[0].width, c.width);
    EXPECT_EQ(built[0].height, c.height);
  }
}

TEST_F(SuiteTest, PlacesFileMustBeWhole) {
  EXPECT_EQ(parse_records<PlacesFormat>(R"({"a":{"x":-5,"y":2,"w":3,"h":4,"maximized":true}})").at("a"),
            (Place{-5, 2, 3, 4, true}));
  // In turn: a missing field, a negative width, an x of 2147483648 that is one too many for a
  // signed 32-bit number, a number in place of a boolean, an array at the top, text cut short and
  // a record that is no object. Each gives no records at all, where the good text before it shows
  // that a negative x is allowed.
  for (const char* bad : {R"({"a":{"x":1,"y":2,"w":3,"h":4}})", R"({"a":{"x":1,"y":2,"w":-3,"h":4,"maximized":true}})",
                          R"({"a":{"x":2147483648,"y":2,"w":3,"h":4,"maximized":true}})",
                          R"({"a":{"x":1,"y":2,"w":3,"h":4,"maximized":1}})", R"([])", "{", R"({"a":1})"}) {
    EXPECT_TRUE(parse_records<PlacesFormat>(bad).empty()) << bad;
  }
}

TEST_F(SuiteTest, WindowEventsReachTheHub) {
  ASSERT_EQ(open(R"({"app":"glimmerstave","paths":[")" + path("files/a.txt") + R"("]})"),
            R"({"id":"app-glimmerstave-1"})");
  desk.scripts.clear();
  event("app-glimmerstave-1", WindowEvent::FocusGained);
  ASSERT_EQ(desk.scripts.size(), 1u);
  EXPECT_EQ(desk.scripts[0].second,
            R"(window.__qsDesktopWindows&&window.__qsDesktopWindows({"id":"app-glimmerstave-1","type":"focus"}))");
  // Destroyed without ever being placed: nothing written, pending files dropped.
  desk.windows.erase("app-glimmerstave-1");
  // The window never had a geometry, so there is no place to write, and the file handed to it was
  // never taken. Its end must drop that file, or it would stay under a label nobody asks for
  // again.
  event("app-glimmerstave-1", WindowEvent::Destroyed);
  EXPECT_EQ(places_file(), "");
  EXPECT_TRUE(suite().take_pending("app-glimmerstave-1").empty());
  // Without a hub nothing is sent.
  desk.windows.erase("main");
  desk.scripts.clear();
  // The caller is just a name in the invocation, so the open passes the hub check even though the
  // hub's window has been erased. It gets number 2: the number of the destroyed window is not used
  // again. Neither the opening nor the focus may send a script.
  ASSERT_EQ(open(R"({"app":"inkwell"})", "main"), R"({"id":"app-inkwell-2"})");
  event("app-inkwell-2", WindowEvent::FocusGained);
  EXPECT_TRUE(desk.scripts.empty());
}

TEST_F(SuiteTest, ListFocusAndFocusHub) {
  desk.windows["app-x-10"] = {"Ten", false, std::nullopt};
  desk.windows["app-x-2"] = {"Two", true, std::nullopt};
  desk.windows["popup-0"] = {"Pop", false, std::nullopt};
  desk.windows["account"] = {"Sign in", false, std::nullopt};
  desk.windows["main"].focused = false;
  Invocation call;
  call.window = "app-x-2";
  // The hub comes first although its label would sort last; the others follow in text order, which
  // puts app-x-10 before app-x-2. The popup and the account window are left out, as their labels
  // belong to no application. The caller is an application's window, so listing is not reserved
  // for the hub.
  EXPECT_EQ(show(windows_list(suite(), desk, call)),
            R"([{"id":"main","app":"orrery","title":"Orrery","focused":false},)"
            R"({"id":"app-x-10","app":"x","title":"Ten","focused":false},)"
            R"({"id":"app-x-2","app":"x","title":"Two","focused":true}])");

  auto focus = [&](const std::string& id) {
    call.command = "qs_windows_focus";
    call.args = parse_json(R"({"id":")" + id + R"("})").value();
    return show(windows_focus(suite(), desk, call));
  };
  EXPECT_EQ(focus("app-x-10"), "null");
  EXPECT_EQ(focus("main"), "null");
  // popup-0 does exist on the desktop, but it is answered like app-x-3, which does not. Neither
  // may appear among the presented windows checked below.
  EXPECT_EQ(focus("popup-0"), error_text("unknown window"));
  EXPECT_EQ(focus("app-x-3"), error_text("unknown window"));
  EXPECT_EQ(desk.presented, (std::vector<std::string>{"app-x-10", "main"}));
  // The call still carries the id app-x-3 from the last refusal, and the answer is null all the
  // same: this command goes to the hub whatever its arguments say.
  EXPECT_EQ(show(windows_focus_hub(suite(), desk, call)), "null");
  desk.windows.erase("main");
  EXPECT_EQ(show(windows_focus_hub(suite(), desk, call)), error_text("no hub"));
}

TEST_F(SuiteTest, OutsideTheSuiteEveryWindowCommandIsOff) {
  Suite single(path("app"), false, std::nullopt);
  Invocation call;
  call.window = "main";
  call.command = "qs_windows_focus";
  // The arguments are valid and the window main exists, so only the suite being switched off can
  // explain the three refusals.
  call.args = parse_json(R"({"id":"main"})").value();
  EXPECT_EQ(show(windows_list(single, desk, call)), error_text("off: not the suite"));
  EXPECT_EQ(show(windows_focus(single, desk, call)), error_text("off: not the suite"));
  EXPECT_EQ(show(windows_focus_hub(single, desk, call)), error_text("off: not the suite"));
}

}  // namespace
}  // namespace shell
