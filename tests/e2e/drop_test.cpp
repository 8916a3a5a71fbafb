// Files dragged from the file manager and dropped on a window: where the page leaves the drop
// alone they open as a later launch's files do, in the window they were dropped on; a page that
// takes the drop itself keeps it, and the shell grants nothing. No drop ever navigates a window.
// The drags are real ones (XDND) from a small GTK drag source, moved with xdotool.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "harness.h"

namespace e2e {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string move_to(int x, int y) { return "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y); }

// Drags with the mouse from (from_x, from_y) to (x, y) of the screen and lets go there, once
// `seen` says that the page under the point has had the drag pass over it (the engine tells the
// page of a drag only after it has the drag's data, so an early drop would not be a drop on the
// page at all).
testing::AssertionResult drag_within(int from_x, int from_y, int x, int y, const std::function<bool()>& seen) {
  run_command(move_to(from_x, from_y) + " mousedown 1");
  // Past the toolkit's drag threshold, then over to the point in steps, as a hand would.
  for (int step = 1; step <= 10; ++step) {
    run_command(move_to(from_x + (x - from_x) * step / 10, from_y + (y - from_y) * step / 10));
    std::this_thread::sleep_for(50ms);
  }
  int wiggle = 0;
  const bool over = eventually(
      [&] {
        run_command(move_to(x + (++wiggle % 2), y));  // the page hears of a drag only as it moves
        return seen();
      },
      20s);
  run_command(move_to(x, y) + " mouseup 1");
  if (!over) return testing::AssertionFailure() << "the drag never reached the page";
  return testing::AssertionSuccess();
}

// The programs the drags come from: a file manager's stand-in, and a web page in another program
// that writes the files' list itself.
struct Source {
  const char* program;
  const char* title;
};
constexpr Source kFileManager{DRAG_SOURCE, "^Drag source$"};
constexpr Source kWebPage{WEB_DRAG_SOURCE, "^Web drag source$"};

// Drags `files` from the source's window, another program's, to the point (x, y) of the screen
// and drops them there (see drag_within).
testing::AssertionResult drag_and_drop(const std::vector<fs::path>& files, int x, int y,
                                       const std::function<bool()>& seen, const Source& from = kFileManager) {
  std::string command = quoted(from.program);
  for (const fs::path& f : files) command += " " + quoted(f.string());
  std::string pid_text;
  run_command(command + " >/dev/null 2>&1 & echo $!", &pid_text);
  const pid_t pid = std::atoi(pid_text.c_str());
  const auto gone = [pid] { return kill(pid, 0) != 0; };
  const auto source = wait_for_window(from.title);
  if (!source) {
    if (!gone()) kill(pid, SIGTERM);
    return testing::AssertionFailure() << "the drag source did not come up";
  }
  const auto dropped = drag_within(source->x + source->width / 2, source->y + source->height / 2, x, y, seen);
  const bool ended = eventually(gone, 20s);
  if (!ended) kill(pid, SIGTERM);
  if (!dropped) return dropped;
  if (!ended) return testing::AssertionFailure() << "the drag did not end";
  return testing::AssertionSuccess();
}

// A page that offers a file of its own choosing: the draggable square at its top left writes the
// file's address into the drag as a file manager would.
std::string page_written_drag(const fs::path& offered) {
  return R"(<div id="handle" draggable="true" style="position:fixed;left:0;top:0;width:30%;height:30%;background:#c33"></div>
    <script>
      window.drags = 0;
      handle.addEventListener("dragstart", (e) => {
        drags++;
        e.dataTransfer.setData("text/uri-list", )" +
         Json("file://" + offered.string()).dump() + R"();
        e.dataTransfer.setData("text/plain", )" +
         Json(offered.string()).dump() + R"();
      });
    </script>)";
}

// Records what the page hears: drags passing over it, dropped files, the files it opens.
constexpr const char* kListen = R"(
  window.overs = 0;
  addEventListener("dragover", () => { overs++; });
  window.opened = [];
  tessarinDesktop.onOpenFiles((paths) => opened.push(paths));
  await tessarinDesktop.launchFiles();
  window.marker = "still the same document";
  return null)";

// The point of a window on the screen at the fractions (fx, fy) of its width and height.
std::pair<int, int> point_in(const WindowInfo& w, double fx, double fy) {
  return {w.x + static_cast<int>(w.width * fx), w.y + static_cast<int>(w.height * fy)};
}

class Drop : public ShellTest {
 protected:
  void SetUp() override {
    write("a.txt", "first");
    write("b.txt", "second");
    write("c.txt", "third");
  }
  fs::path file(const std::string& name) const { return box.files() / name; }
  void write(const std::string& name, const std::string& content) const { box.write(file(name), content); }
  std::function<bool()> dragged_over(Page page) {
    const int before = page.eval("return overs").get<int>();
    return [page, before]() mutable { return page.eval("return overs").get<int>() > before; };
  }
};

// The top right quarter of the page takes drops itself; the rest of the page has no drop handler.
TEST_F(Drop, FilesThePageLeavesAloneOpenThereAndThoseItTakesStayItsOwn) {
  box.write_app(server, R"(<div id="zone" style="position:fixed;left:50%;top:0;width:50%;height:50%"></div>
    <script>
      window.taken = [];
      zone.addEventListener("dragover", (e) => e.preventDefault());
      zone.addEventListener("drop", (e) => {
        e.preventDefault();
        taken.push(Array.from(e.dataTransfer.types));
      });
    </script>)");
  ASSERT_TRUE(launch());
  main().eval(kListen);
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  const std::string address = main().eval("return location.href");

  // Taken by the page: its handler has the drop (WebKitGTK hands pages no File objects for
  // dropped files since it turned file access in drag data off; where it does, they come here).
  const auto [zone_x, zone_y] = point_in(*window, 0.75, 0.25);
  ASSERT_TRUE(drag_and_drop({file("a.txt")}, zone_x, zone_y, dragged_over(main())));
  ASSERT_TRUE(eventually([&] { return main().eval("return taken.length") == 1; }));
  const Json taken = main().eval("return taken[0]");
  EXPECT_NE(std::find(taken.begin(), taken.end(), "text/uri-list"), taken.end()) << taken.dump();

  // Left alone: both files are granted and handed to the page, in the drag's order. The drop
  // before them never was: the page hears of one list only.
  const auto [open_x, open_y] = point_in(*window, 0.75, 0.75);
  ASSERT_TRUE(drag_and_drop({file("b.txt"), file("c.txt")}, open_x, open_y, dragged_over(main())));
  ASSERT_TRUE(eventually([&] { return main().eval("return opened.length") != 0; }));
  EXPECT_EQ(main().eval("return opened"), Json::array({Json::array({file("b.txt").string(), file("c.txt").string()})}));
  EXPECT_EQ(main().eval(R"(const read = async (p) => new TextDecoder().decode(await tessarinDesktop.readFile(p));
                           return [await read(opened[0][0]), await read(opened[0][1])])"),
            Json::array({"second", "third"}));
  EXPECT_EQ(main().run("return await tessarinDesktop.readFile(" + Json(file("a.txt").string()).dump() + ")").code,
            "not_allowed");

  // The window still shows its own page, and nothing went to the desktop's handlers. The engine
  // would have loaded the first file into the window; that load was refused without a word.
  screenshot(box.dir / "after-drop.png");
  EXPECT_EQ(main().eval("return [location.href, window.marker]"), Json::array({address, "still the same document"}));
  EXPECT_EQ(main().eval("return taken.length"), 1);
  EXPECT_TRUE(box.read_opened_urls().empty());
  EXPECT_EQ(shell->stderr_text().find("file:"), std::string::npos) << shell->stderr_text();
}

// A drop of more files than one hand-over may grant: the first 500 are granted and handed over,
// every one of them reads, the rest are not, and the file the person opened before still reads.
TEST_F(Drop, ADropPastTheBoundKeepsEarlierGrantsAndHandsOverOnlyWhatReads) {
  box.write_app(server);
  std::vector<fs::path> many;
  for (int i = 0; i < 520; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".txt";
    write(name, std::to_string(i));
    many.push_back(file(name));
  }
  Shell::Options options;
  options.args = {file("a.txt").string()};
  ASSERT_TRUE(launch(options));
  main().eval(kListen);
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);

  const auto [x, y] = point_in(*window, 0.5, 0.5);
  ASSERT_TRUE(drag_and_drop(many, x, y, dragged_over(main())));
  ASSERT_TRUE(eventually([&] { return main().eval("return opened.length") == 1; }, 20s));
  const Json dropped = main().eval("return opened[0]");
  ASSERT_EQ(dropped.size(), 500u);
  EXPECT_EQ(dropped[0], many[0].string());
  EXPECT_EQ(dropped[499], many[499].string());
  EXPECT_EQ(main().eval(R"(let read = 0;
                           for (const p of opened[0]) { await tessarinDesktop.readFile(p); read++; }
                           return read)",
                        60s),
            500);
  EXPECT_EQ(main().run("return await tessarinDesktop.readFile(" + Json(many[500].string()).dump() + ")").code,
            "not_allowed");
  // The file given at launch, granted before the drop, still reads.
  EXPECT_EQ(main().eval("return new TextDecoder().decode(await tessarinDesktop.readFile(" +
                        Json(file("a.txt").string()).dump() + "))"),
            "first");
  EXPECT_NE(shell->stderr_text().find("520 files were handed over at once; only the first 500 were opened"),
            std::string::npos)
      << shell->stderr_text();
}

// A page's pop-up has no way to the shell: a file dropped on it is neither handed over nor shown.
TEST_F(Drop, APopUpNeverShowsADroppedFile) {
  box.write_app(server);
  box.write_page(server, "popup.html", "popup", "", "Pop-up");
  ASSERT_TRUE(launch());
  main().eval(kListen);
  main().open_popup("popup.html", "width=600,height=400");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  Page popup = server.page("popup");
  popup.eval("window.overs = 0; addEventListener('dragover', () => { overs++; }); window.marker = 'here'; return null");
  const auto window = wait_for_window("^Pop-up$");
  ASSERT_TRUE(window);

  // The engine answers most such drops by loading the file into the window it was dropped on.
  const auto [x, y] = point_in(*window, 0.5, 0.5);
  ASSERT_TRUE(drag_and_drop({file("a.txt")}, x, y, dragged_over(popup)));
  std::this_thread::sleep_for(2s);  // time for that load to show
  screenshot(box.dir / "pop-up-after-drop.png");
  EXPECT_EQ(popup.eval("return [location.pathname, window.marker]"), Json::array({"/popup.html", "here"}));
  EXPECT_EQ(main().run("return await tessarinDesktop.readFile(" + Json(file("a.txt").string()).dump() + ")").code,
            "not_allowed");
}

// In the suite, files dropped on an application window open in that window, not in the hub.
TEST_F(Drop, InTheSuiteFilesOpenInTheWindowTheyWereDroppedOn) {
  write_hub(box, server);
  ASSERT_TRUE(launch());
  main().eval(kListen);
  main().eval("await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=app'}); return null");
  ASSERT_TRUE(server.wait_for_channel("app"));
  Page app = server.page("app");
  app.eval(kListen);
  const auto window = wait_for_window("^Glimmer$");
  ASSERT_TRUE(window);

  const auto [x, y] = point_in(*window, 0.75, 0.5);
  ASSERT_TRUE(drag_and_drop({file("a.txt")}, x, y, dragged_over(app)));
  ASSERT_TRUE(eventually([&] { return app.eval("return opened.length") != 0; }));
  EXPECT_EQ(app.eval("return opened"), Json::array({Json::array({file("a.txt").string()})}));
  EXPECT_EQ(app.eval("return new TextDecoder().decode(await tessarinDesktop.readFile(opened[0][0]))"), "first");

  // A later launch's file reaches the hub as the first list it hears of: the drop never did.
  Shell later(box, {.args = {file("b.txt").string()}});
  const auto status = later.wait(20s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(eventually([&] { return main().eval("return opened.length") != 0; }));
  EXPECT_EQ(main().eval("return opened"), Json::array({Json::array({file("b.txt").string()})}));
}

// A web page in another program that writes files' addresses into its drag cannot have the person
// grant them by dropping them on a window: the drag shows that a page wrote it, nothing opens,
// nothing is granted, kept or read, and standard error says why.
TEST_F(Drop, ADragAnotherProgramsPageWroteGrantsNothing) {
  write("secret.txt", "kept to the person");
  box.write_app(server);
  ASSERT_TRUE(launch());
  main().eval(kListen);
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);

  const auto [x, y] = point_in(*window, 0.6, 0.6);
  ASSERT_TRUE(drag_and_drop({file("secret.txt")}, x, y, dragged_over(main()), kWebPage)) << shell->stderr_text();
  ASSERT_TRUE(eventually([&] {
    return shell->stderr_text().find(
               "the dropped files are not opened: a web page in another program wrote the "
               "drag") != std::string::npos;
  })) << shell->stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(main().eval("return opened"), Json::array());
  EXPECT_EQ(main().run("return await tessarinDesktop.readFile(" + Json(file("secret.txt").string()).dump() + ")").code,
            "not_allowed");
  EXPECT_EQ(read_text(box.data_dir() / "grants.json").find("secret.txt"), std::string::npos);
  EXPECT_EQ(main().eval("return window.marker"), "still the same document");
}

// A page that writes a file's address into a drag of its own cannot have the person grant it by
// dropping it: whatever window of the shell it is dropped on, the file stays out of reach.
TEST_F(Drop, ADragAPageWroteGrantsNothing) {
  write("secret.txt", "kept to the person");
  box.write_app(server, page_written_drag(file("secret.txt")));
  box.write_page(server, "popup.html", "popup", page_written_drag(file("secret.txt")), "Pop-up");
  ASSERT_TRUE(launch());
  main().eval(kListen);
  const auto window = wait_for_window("^Fixture$");
  ASSERT_TRUE(window);
  const std::string read_secret =
      "return await tessarinDesktop.readFile(" + Json(file("secret.txt").string()).dump() + ")";

  // Within the main window, from its square to the middle of the page.
  {
    const auto [from_x, from_y] = point_in(*window, 0.1, 0.1);
    const auto [x, y] = point_in(*window, 0.6, 0.7);
    ASSERT_TRUE(drag_within(from_x, from_y, x, y, dragged_over(main())));
    EXPECT_EQ(main().eval("return drags"), 1);
  }
  // From a pop-up's square to the main window.
  main().open_popup("popup.html", "width=400,height=300,left=900,top=500");
  ASSERT_TRUE(server.wait_for_channel("popup"));
  const auto popup = wait_for_window("^Pop-up$");
  ASSERT_TRUE(popup);
  {
    const auto [from_x, from_y] = point_in(*popup, 0.1, 0.1);
    const auto [x, y] = point_in(*window, 0.3, 0.6);
    ASSERT_TRUE(drag_within(from_x, from_y, x, y, dragged_over(main())));
    EXPECT_EQ(server.page("popup").eval("return drags"), 1);
  }
  std::this_thread::sleep_for(1s);  // time for a drop to be handed over, were it taken
  EXPECT_EQ(main().eval("return opened"), Json::array());
  EXPECT_EQ(main().run(read_secret).code, "not_allowed");
  // The drop never showed the file either.
  EXPECT_EQ(main().eval("return window.marker"), "still the same document");
}

// The same between two windows of the suite: an application window's page cannot hand a file to
// another application window.
TEST_F(Drop, InTheSuiteADragBetweenWindowsGrantsNothing) {
  write("secret.txt", "kept to the person");
  write_hub(box, server, app_page("Glimmer", page_written_drag(file("secret.txt"))));
  ASSERT_TRUE(launch());
  main().eval(R"(await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=one'});
                 await tessarinDesktop.windows.open({app: 'glimmerstave', search: '?ch=two'}); return null)");
  ASSERT_TRUE(server.wait_for_channel("one"));
  ASSERT_TRUE(server.wait_for_channel("two"));
  Page one = server.page("one"), two = server.page("two");
  one.eval(kListen);
  two.eval(kListen);
  // The two windows side by side, so that one's square and the other's page are both in view.
  ASSERT_TRUE(eventually([&] { return find_windows("^Glimmer$").size() == 2; }));
  const std::vector<std::string> ids = find_windows("^Glimmer$");
  const std::pair<int, int> places[] = {{0, 0}, {960, 420}};
  for (size_t i = 0; i < 2; ++i) {
    set_maximized(ids[i], false);
    ASSERT_TRUE(eventually([&] {
      auto w = window_info(ids[i]);
      return w && !w->maximized;
    }));
    run_command("xdotool windowsize " + ids[i] + " 960 600 windowmove " + ids[i] + " " +
                std::to_string(places[i].first) + " " + std::to_string(places[i].second));
  }
  ASSERT_TRUE(eventually([&] {
    auto w = window_info(ids[1]);
    return w && std::abs(w->x - 960) <= 12 && w->width <= 1000;
  })) << "the window manager did not move the window";
  screenshot(box.dir / "suite-before-drag.png");
  // From the square of the window at the top left of the screen to the middle of the other one.
  ASSERT_TRUE(drag_within(40, 80, 1440, 720, [&] {
    const bool from_one = one.eval("return drags") == 1, from_two = two.eval("return drags") == 1;
    Page& target = from_one ? two : one;
    return (from_one || from_two) && target.eval("return overs").get<int>() > 0;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(one.eval("return opened"), Json::array());
  EXPECT_EQ(two.eval("return opened"), Json::array());
  const std::string read_secret =
      "return await tessarinDesktop.readFile(" + Json(file("secret.txt").string()).dump() + ")";
  EXPECT_EQ(one.run(read_secret).code, "not_allowed");
  EXPECT_EQ(two.run(read_secret).code, "not_allowed");
}

}  // namespace
}  // namespace e2e
