// Files as a person meets them: native dialogs driven with the keyboard, the file commands on
// granted and refused paths, downloads, and files given at launch.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

const std::string kNotAllowed = "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// Types into the focused dialog as a person would. `keys` are xdotool key names. The pause after
// typing lets the chooser's completion settle before the next key.
void press(const std::string& keys) { run_command("xdotool key --delay 40 " + keys); }
void type(const std::string& text) {
  run_command("xdotool type --delay 10 '" + text + "'");
  std::this_thread::sleep_for(400ms);
}

std::optional<WindowInfo> wait_for_dialog(const std::string& title) {
  auto dialog = wait_for_window("^" + title + "$");
  if (dialog) {
    run_command("xdotool windowactivate --sync " + dialog->id + " 2>/dev/null");
    std::this_thread::sleep_for(300ms);
  }
  return dialog;
}

class Files : public ShellTest {
 protected:
  void start(Shell::Options options = {}) {
    box.write_app(server);
    ASSERT_TRUE(launch(std::move(options)));
  }
  // Starts a page call without waiting for it; `finish()` then gives its outcome.
  void begin(const std::string& expression) {
    main().eval("window.pending = (async () => " + expression + ")(); return null");
  }
  Outcome finish() { return main().run("return await window.pending"); }
};

TEST_F(Files, OpenDialogGrantsWhatThePersonPicks) {
  box.write("files/drawing.svg", "<svg/>");
  start();
  begin(
      "tessarinDesktop.openDialog({title: 'Pick a drawing', filters: [{name: 'Drawings', extensions: ['.svg', '']}]})");
  auto dialog = wait_for_dialog("Pick a drawing");
  ASSERT_TRUE(dialog);
  screenshot(box.dir / "open-dialog.png");
  press("ctrl+l");
  type((box.files() / "drawing.svg").string());
  press("Return");
  Outcome picked = finish();
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value, Json::array({(box.files() / "drawing.svg").string()}));
  EXPECT_EQ(main().eval("return new TextDecoder().decode(await tessarinDesktop.readFile(" +
                        Json((box.files() / "drawing.svg").string()).dump() + "))"),
            "<svg/>");
  EXPECT_NE(read_text(box.data_dir() / "grants.json").find("drawing.svg"), std::string::npos);
}

TEST_F(Files, CancelledDialogsAnswerNullAndGrantNothing) {
  start();
  for (const std::string call :
       {"openDialog({title: 'T1'})", "saveDialog({title: 'T1'})", "openFolderDialog({title: 'T1'})"}) {
    begin("tessarinDesktop." + call);
    ASSERT_TRUE(wait_for_dialog("T1")) << call;
    press("Escape");
    Outcome got = finish();
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, Json(nullptr)) << call;
    ASSERT_TRUE(eventually([] { return find_windows("^T1$").empty(); }));
  }
  EXPECT_FALSE(fs::exists(box.data_dir() / "grants.json"));
}

TEST_F(Files, SaveDialogStartsBesideAGrantedFileAndGrantsOnlyTheChosenFile) {
  box.write("files/set/main.qssheets", "sheets");
  start({.args = {(box.files() / "set/main.qssheets").string()}});
  main().eval("return await tessarinDesktop.launchFiles()");
  // The launch granted the sheet set and its folder; a file saved beside it is granted alone.
  begin("tessarinDesktop.saveDialog({title: 'Save copy', defaultPath: " +
        Json((box.files() / "set/main.qssheets").string()).dump() + "})");
  ASSERT_TRUE(wait_for_dialog("Save copy"));
  screenshot(box.dir / "save-dialog.png");
  press("ctrl+a");
  type("copy.qssheets");
  press("Return");
  Outcome saved = finish();
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::string copy = (box.files() / "set/copy.qssheets").string();
  EXPECT_EQ(saved.value, copy);  // started in the granted file's folder
  EXPECT_FALSE(fs::exists(copy)) << "the dialog itself writes nothing";
  EXPECT_EQ(main().eval("await tessarinDesktop.writeFile(" + Json(copy).dump() +
                        ", new TextEncoder().encode('copied')); return null"),
            Json(nullptr));
  EXPECT_EQ(read_text(copy), "copied");

  // A path the page may not reach gives only its name, never its folder.
  box.write("files/secret/plan.txt", "x");
  begin("tessarinDesktop.saveDialog({title: 'Save plan', defaultPath: " +
        Json((box.files() / "secret/plan.txt").string()).dump() + "})");
  ASSERT_TRUE(wait_for_dialog("Save plan"));
  press("ctrl+l");  // the location shows what the name field proposes
  press("Return");
  Outcome plan = finish();
  ASSERT_TRUE(plan.ok) << plan.error;
  EXPECT_EQ(fs::path(plan.value.get<std::string>()).filename(), "plan.txt");
  EXPECT_NE(fs::path(plan.value.get<std::string>()).parent_path(), box.files() / "secret");
}

TEST_F(Files, FolderDialogGrantsTheFolderAndEverythingBelow) {
  box.write("files/project/notes/a.txt", "alpha");
  box.write("files/project/B.txt", "bee");
  box.write("files/other.txt", "other");
  start();
  begin("tessarinDesktop.openFolderDialog({title: 'Choose a project'})");
  ASSERT_TRUE(wait_for_dialog("Choose a project"));
  // Into the folder, then "Open" chooses the folder being shown.
  press("ctrl+l");
  type((box.files() / "project").string() + "/");
  press("Delete");  // the chooser's inline completion of a subfolder
  press("Return");
  std::this_thread::sleep_for(300ms);
  press("alt+o");
  Outcome chosen = finish();
  ASSERT_TRUE(chosen.ok) << chosen.error;
  const std::string project = (box.files() / "project").string();
  EXPECT_EQ(chosen.value, project);
  Json got = main().eval(R"J(
    const d = tessarinDesktop, p = )J" +
                         Json(project).dump() + R"J(;
    const r = {};
    r.list = await d.listDir(p);
    r.deep = new TextDecoder().decode(await d.readFile(p + "/notes/a.txt"));
    try { await d.readFile(p + "/../other.txt"); r.escape = "read"; } catch (e) { r.escape = e.message; }
    try { await d.listDir(p + "-x"); r.sibling = "listed"; } catch (e) { r.sibling = e.message; }
    return r;)J");
  EXPECT_EQ(got["list"], Json::parse(R"([{"name":"notes","dir":true},{"name":"B.txt","dir":false}])"));
  EXPECT_EQ(got["deep"], "alpha");
  EXPECT_EQ(got["escape"], kNotAllowed);
  EXPECT_EQ(got["sibling"], kNotAllowed);
}

TEST_F(Files, FileCommandsOnGrantedAndRefusedPaths) {
  box.write("files/doc.bin", "");
  box.write("files/dir/x.txt", "x");
  const std::string doc = (box.files() / "doc.bin").string();
  const std::string dir = (box.files() / "dir").string();
  start({.args = {doc}});
  main().eval("return await tessarinDesktop.launchFiles()");
  Json got = main().eval(R"J(
    const d = tessarinDesktop, doc = )J" +
                         Json(doc).dump() + R"J(, dir = )J" + Json(dir).dump() + R"J(;
    const r = {};
    const all = new Uint8Array(256 * 1024); for (let i = 0; i < all.length; i++) all[i] = (i * 7 + (i >> 8)) & 255;
    await d.writeFile(doc, all);
    const back = await d.readFile(doc);
    r.roundTrip = back instanceof Uint8Array && back.length === all.length && back.every((b, i) => b === all[i]);
    await d.writeFile(doc, new Uint8Array(0));
    r.empty = (await d.readFile(doc)).length;
    r.stat = await d.stat(doc);
    const attempts = {
      read: () => d.readFile(dir + "/x.txt"), list: () => d.listDir(dir), stat: () => d.stat(dir),
      write: () => d.writeFile(dir + "/new.txt", new Uint8Array([1])),
      relative: () => d.readFile("doc.bin"), dotdot: () => d.readFile(doc + "/../doc.bin"),
      nul: () => d.readFile(doc + String.fromCharCode(0) + "x"), root: () => d.listDir("/"),
    };
    r.refused = {};
    for (const [name, f] of Object.entries(attempts)) {
      try { await f(); r.refused[name] = "allowed"; } catch (e) { r.refused[name] = [e.code, e.message]; }
    }
    return r;)J");
  EXPECT_EQ(got["roundTrip"], true);
  EXPECT_EQ(got["empty"], 0);
  EXPECT_EQ(got["stat"]["size"], 0);
  EXPECT_TRUE(got["stat"]["mtime"].is_number());
  for (auto& [name, refusal] : got["refused"].items()) {
    EXPECT_EQ(refusal, Json::array({"not_allowed", kNotAllowed})) << name;
  }
  EXPECT_FALSE(fs::exists(box.files() / "dir/new.txt"));
}

TEST_F(Files, WritingIntoADeletedFolderFailsAndLeavesNothing) {
  box.write("files/gone/a.txt", "old");
  start({.args = {(box.files() / "gone/a.txt").string()}});
  main().eval("return await tessarinDesktop.launchFiles()");
  fs::remove_all(box.files() / "gone");
  Outcome o = main().run("await tessarinDesktop.writeFile(" + Json((box.files() / "gone/a.txt").string()).dump() +
                         ", new Uint8Array([1,2,3]))");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, "not_found");
  EXPECT_EQ(o.error.rfind("not_found: No such file or directory (os error 2)", 0), 0u) << o.error;
  EXPECT_FALSE(fs::exists(box.files() / "gone"));
}

// The shell is killed at random moments while it replaces a large file; every time, the file
// holds entirely the old content or entirely the new one.
TEST(FilesCrash, AKilledShellLeavesTheOldOrTheNewContentNeverAMix) {
  Server server;
  Sandbox box;
  constexpr size_t kSize = 24u << 20;
  const fs::path target = box.files() / "sheet.bin";
  box.write(target, std::string(kSize, 'a'));
  char current = 'a';
  std::mt19937 rng(20261215);
  int replaced = 0, kept = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string channel = "run-" + std::to_string(i);
    box.write_page(server, "index.html", channel);
    Shell shell(box, {.args = {target.string()}});
    ASSERT_TRUE(server.wait_for_channel(channel)) << shell.stderr_text();
    const char next = static_cast<char>('b' + i);
    server.page(channel).eval("await tessarinDesktop.launchFiles(); const bytes = new Uint8Array(" +
                              std::to_string(kSize) + ").fill(" + std::to_string(static_cast<int>(next)) +
                              "); window.writing = tessarinDesktop.writeFile(" + Json(target.string()).dump() +
                              ", bytes); return null");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 160));
    shell.kill_now();
    const std::string content = read_text(target);
    ASSERT_EQ(content.size(), kSize) << "iteration " << i;
    const bool all_current = content.find_first_not_of(current) == std::string::npos;
    const bool all_next = content.find_first_not_of(next) == std::string::npos;
    ASSERT_TRUE(all_current || all_next) << "a mix of contents after iteration " << i;
    if (all_next) {
      current = next;
      ++replaced;
    } else {
      ++kept;
    }
  }
  std::printf("killed 12 times: %d writes had replaced the file, %d had not\n", replaced, kept);
}

// The system's refusal reaches the page with its own code. A write-only attribute of the kernel
// refuses reading even to root (the tests may run as root, which no file mode stops).
TEST_F(Files, AFileTheSystemRefusesFailsWithPermissionDenied) {
  const fs::path refusing = "/sys/bus/platform/uevent";
  if (!fs::exists(refusing)) GTEST_SKIP() << refusing << " is missing";
  start({.args = {refusing.string()}});
  ASSERT_EQ(main().eval("return await tessarinDesktop.launchFiles()"), Json::array({refusing.string()}));
  Outcome o = main().run("return await tessarinDesktop.readFile(" + Json(refusing.string()).dump() + ")");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, "permission_denied");
  EXPECT_EQ(o.error, "permission_denied: Permission denied (os error 13)");
}

TEST_F(Files, DownloadsAskWhereToSaveAndGrantTheFile) {
  start();
  const std::string target = (box.files() / "export.txt").string();
  main().start_download("exported text", "report.txt");
  ASSERT_TRUE(wait_for_dialog("Save"));
  screenshot(box.dir / "download-dialog.png");
  press("ctrl+a");
  type(target);
  press("Return");
  ASSERT_TRUE(eventually([&] { return read_text(target) == "exported text"; })) << read_text(target);
  EXPECT_EQ(main().eval("return new TextDecoder().decode(await tessarinDesktop.readFile(" + Json(target).dump() + "))"),
            "exported text");

  // Cancelling refuses the download: nothing is written anywhere.
  main().start_download("second", "second.txt");
  ASSERT_TRUE(wait_for_dialog("Save"));
  press("Escape");
  ASSERT_TRUE(eventually([] { return find_windows("^Save$").empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(box.home() / "second.txt"));
  EXPECT_FALSE(fs::exists(box.files() / "second.txt"));
}

TEST_F(Files, LaunchFilesAtStartAreServedOnceAndBecomeReadable) {
  box.write("files/a.pdf", "%PDF-a");
  start({.args = {(box.files() / "a.pdf").string(), "-x", (box.files() / "missing.pdf").string()}});
  Json got = main().eval(R"J(
    const first = await tessarinDesktop.launchFiles();
    const second = await tessarinDesktop.launchFiles();
    const text = new TextDecoder().decode(await tessarinDesktop.readFile(first[0]));
    return { first, second, text };)J");
  EXPECT_EQ(got["first"], Json::array({(box.files() / "a.pdf").string()}));
  EXPECT_EQ(got["second"], Json::array());
  EXPECT_EQ(got["text"], "%PDF-a");
}

// Every answer in bytes lends the page a descriptor of its memory file; none may stay behind in
// the shell, or each read of a large file would keep its size in memory for good.
TEST_F(Files, ReadsLeaveNoMemoryFilesBehind) {
  box.write("files/a.bin", std::string(1 << 20, 'x'));
  start({.args = {(box.files() / "a.bin").string()}});
  auto memory_files = [this] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(shell->pid()) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string().starts_with("/memfd:shell-")) ++n;
    }
    return n;
  };
  const Json total = main().eval(R"(
    const [path] = await tessarinDesktop.launchFiles();
    let total = 0;
    for (let i = 0; i < 20; i++) total += (await tessarinDesktop.readFile(path)).length;
    return total;)");
  EXPECT_EQ(total, 20 << 20);
  EXPECT_LE(memory_files(), 1) << "memory files still open after 20 reads";
}

// A page's buffer is its own, small or large: writing into it changes neither a second read nor
// the file, two reads give two buffers, and the file changed on disk afterwards leaves the bytes
// as read.
TEST_F(Files, ReadBuffersAreThePagesOwn) {
  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"small", 1000}, {"large", 3u << 20}};
  std::vector<std::string> args;
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 9));
    box.write(std::string("files/") + c.name + ".bin", bytes);
    args.push_back((box.files() / (std::string(c.name) + ".bin")).string());
  }
  start({.args = args});
  main().eval("return await tessarinDesktop.launchFiles()");
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string path = Json(args[k]).dump();
    const Json got = main().eval(R"J(
      const path = )J" + path + R"J(;
      const expected = (i) => (i * 13 + (i >> 9)) & 255;
      const a = await tessarinDesktop.readFile(path);
      const b = await tessarinDesktop.readFile(path);
      const r = { twoBuffers: a.buffer !== b.buffer, length: a.length };
      a.fill(7);
      r.written = a.every((x) => x === 7);
      r.secondIntact = b.every((x, i) => x === expected(i));
      r.thirdIntact = (await tessarinDesktop.readFile(path)).every((x, i) => x === expected(i));
      window.held = b;
      return r;)J");
    EXPECT_EQ(got["twoBuffers"], true) << cases[k].name;
    EXPECT_EQ(got["length"], cases[k].size) << cases[k].name;
    EXPECT_EQ(got["written"], true) << cases[k].name;
    EXPECT_EQ(got["secondIntact"], true) << cases[k].name;
    EXPECT_EQ(got["thirdIntact"], true) << cases[k].name;
    // The file changes in place on disk: the bytes the page holds stay as they were read.
    {
      std::fstream file(args[k], std::ios::in | std::ios::out | std::ios::binary);
      const std::string other(cases[k].size, 'z');
      file.write(other.data(), static_cast<std::streamsize>(other.size()));
    }
    EXPECT_EQ(main().eval("const expected = (i) => (i * 13 + (i >> 9)) & 255;"
                          "return window.held.every((x, i) => x === expected(i))"),
              true)
        << cases[k].name;
    EXPECT_EQ(main().eval("return (await tessarinDesktop.readFile(" + path + ")).every((x) => x === 122)"), true)
        << cases[k].name;
  }
}

// A file larger than the engine's largest buffer fails at once with a text that names the limit;
// one of 2 GiB arrives whole.
TEST_F(Files, ReadsUpToTheLargestBufferAndRefusesLargerFilesClearly) {
  const fs::path huge = box.files() / "huge.bin", large = box.files() / "large.bin";
  for (const auto& [path, size] : {std::pair{huge, (4ull << 30) + 1}, std::pair{large, 2ull << 30}}) {
    std::ofstream(path).close();
    fs::resize_file(path, size);  // sparse: no disk is used
  }
  start({.args = {huge.string(), large.string()}});
  main().eval("return await tessarinDesktop.launchFiles()");
  Outcome refused = main().run("return await tessarinDesktop.readFile(" + Json(huge.string()).dump() + ")");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "the file is larger than 4 GiB, the most a page's buffer can hold");
  const Json whole = main().eval("const b = await tessarinDesktop.readFile(" + Json(large.string()).dump() +
                                     "); const r = [b.length, b[0], b[b.length - 1]]; return r",
                                 120s);
  EXPECT_EQ(whole, Json::array({2ull << 30, 0, 0}));
  EXPECT_TRUE(shell->running());
}

TEST_F(Files, LaterLaunchesHandFilesToTheRunningPage) {
  box.write("files/a.pdf", "a");
  box.write("files/work/b.pdf", "b");
  box.write("files/set/main.qssheets", "s");
  box.write("files/set/part.txt", "part");
  box.place_main_window();
  start({.args = {(box.files() / "a.pdf").string()}});
  auto later = [&](std::vector<std::string> args, const fs::path& cwd) {
    Shell second(box, {.args = std::move(args), .cwd = cwd});
    auto status = second.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  };
  // Before the page asked for launch files, a later launch's files wait behind the first ones.
  later({"work/b.pdf"}, box.files());
  main().eval("window.seen = []; tessarinDesktop.onOpenFiles(list => seen.push(list)); return null");
  EXPECT_EQ(main().eval("return await tessarinDesktop.launchFiles()"),
            Json::array({(box.files() / "a.pdf").string(), (box.files() / "work/b.pdf").string()}));

  // From then on they are pushed into the page, and the window comes forward.
  auto win = wait_for_window("^Fixture$");
  ASSERT_TRUE(win);
  run_command("xdotool windowminimize " + win->id);
  ASSERT_TRUE(eventually([&] { return active_window() != win->id; }));
  later({"set/main.qssheets", "--flag"}, box.files());
  EXPECT_TRUE(eventually([&] { return main().eval("return seen.length") == 1; }));
  EXPECT_EQ(main().eval("return seen"), Json::array({Json::array({(box.files() / "set/main.qssheets").string()})}));
  EXPECT_TRUE(eventually([&] { return active_window() == win->id; })) << "the window did not come forward";
  // A sheet set also grants its folder.
  EXPECT_EQ(main().eval("return new TextDecoder().decode(await tessarinDesktop.readFile(" +
                        Json((box.files() / "set/part.txt").string()).dump() + "))"),
            "part");
}

}  // namespace
}  // namespace e2e
