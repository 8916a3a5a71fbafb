// File access: grants and their store, files named at launch, the dialog commands and the
// read, write, stat and list commands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/blob.h"
#include "base/command.h"
#include "base/host.h"
#include "base/fd.h"
#include "base/json.h"
#include "fake_windows.h"
#include "replies.h"
#include "temp_dir.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch.h"
#include "base/write_atomic.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

using Paths = std::vector<std::string>;
using Choice = Result<std::optional<Paths>>;

// A temporary folder with helpers for looking at what the file commands left there.
class FilesFixture : public testing_support::TempDir {
 protected:
  // A file that cannot be read gives the same empty text as an empty one, so tests that care about
  // the difference check that the file exists.
  static std::string contents(const std::string& file) { return read_file(file).value_or(""); }
  // The names in a folder, sorted: shows temporary files left behind.
  static Paths names_in(const std::string& folder) {
    Paths out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // A directory iterator gives entries in no set order, so the names are sorted to make
    // comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits and leaves the permission, set-id and sticky bits. If stat
    // fails, the test is marked as failed and the zeroed struct gives 0.
    return st.st_mode & 07777;
  }
};

// Arguments that do not parse fail the test, and the call is returned without them.
Invocation json_call(std::string command, const std::string& args, std::string window = "main") {
  Invocation call;
  call.command = std::move(command);
  call.window = std::move(window);
  auto doc = parse_json(args);
  if (doc) call.args = std::move(*doc);
  else ADD_FAILURE() << "bad test JSON: " << args;
  return call;
}

// Either part can be left out, so a test can build a call with no path or no body. The header goes
// in exactly as given; a test that wants it percent-encoded does that itself.
Invocation write_call(std::optional<std::string> header, std::optional<std::string> body) {
  Invocation call;
  call.command = "qs_write_file";
  call.window = "main";
  if (header) call.headers["x-qs-path"] = *header;
  if (body) {
    auto blob = Blob::from_text(*body);
    EXPECT_TRUE(blob.ok());
    // A blob that could not be made leaves the call without raw bytes, after the expectation above
    // has reported it.
    if (blob) call.raw = std::move(*blob);
  }
  return call;
}

using testing_support::error_text;
using testing_support::kNotAllowed;
using testing_support::path_call;
using testing_support::show;

// ---- grants ----

TEST(Grants, KeyTable) {
  // A key is the text under which a path is granted and looked up. Trailing slashes go, so
  // "/data/proj//" becomes "/data/proj". Relative paths, the root, a ".." component or a NUL give
  // no key, so such a path cannot be allowed. The NUL case passes its length, 9, since the string
  // would otherwise end at the NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/data/proj", "/data/proj"},
      {"/data/proj/", "/data/proj"},
      {"/data/proj//", "/data/proj"},
      {"/data//plan.pdf", "/data//plan.pdf"},  // compared as written, not normalised
      {"/data/a..b", "/data/a..b"},            // ".." only counts as a whole component
      {"data/proj", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/data/../x", std::nullopt},
      {"/data/..", std::nullopt},
      {std::string("/data/a\0b", 9), std::nullopt},
  };
  for (const auto& [path, key] : cases) {
    // PrintToString writes unprintable bytes as escapes, so the path with a NUL shows up whole in
    // a failure message.
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(Grants::key(path), key);
  }
}

TEST(Grants, AllowsOnlyWhatWasGranted) {
  Grants grants(std::nullopt);
  grants.grant_dir("/data/proj");
  grants.grant_file("/data/plan.pdf");
  // A folder grant covers the folder and what lies below it, split at slashes: "/data/project"
  // begins with "/data/proj" but is another folder. A file grant covers that one name, compared
  // with its case, and nothing beneath it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/data/proj", true},
      {"/data/proj/", true},
      {"/data/proj/a/b.txt", true},
      {"/data/plan.pdf", true},
      {"/data/plan.pdf/", true},
      {"/data/project", false},
      {"/data", false},
      {"/data/proj/../secret", false},
      {"/data/PLAN.pdf", false},
      {"/data//plan.pdf", false},
      {"/data/plan.pdf/x", false},
      {"data/proj", false},
      {"", false},
      {"/", false},
      {"//", false},
      // The system would stop reading at the NUL and see "/data/proj/..", the folder above.
      {std::string("/data/proj/..\0/x", 16), false},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(grants.allows(path), allowed);
    const auto required = grants.require(path);
    if (allowed) {
      ASSERT_TRUE(required.ok());
      // The path comes back as the caller wrote it, not as its key: "/data/proj/" keeps its slash.
      EXPECT_EQ(*required, path);
    } else {
      ASSERT_FALSE(required.ok());
      EXPECT_EQ(page_text(required.failure()), kNotAllowed);
    }
  }
}

TEST(Grants, OnlyAnOpenedSheetSetGrantsItsFolder) {
  struct Case {
    std::string path;
    bool opened;  // grant_opened, else grant_file
    Paths dirs;
  };
  // The extension is matched without regard to case, so "main.QSSHEETS" opens up "/data/set". A
  // file called just ".qssheets" does not count as a sheet set, and neither does one granted
  // through grant_file.
  const std::vector<Case> cases = {
      {"/data/set/main.QSSHEETS", true, {"/data/set"}},
      {"/data/set/main.qssheets", false, {}},
      {"/data/set/notes.pdf", true, {}},
      {"/data/set/.qssheets", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Grants grants(std::nullopt);
    if (c.opened) grants.grant_opened(c.path);
    else grants.grant_file(c.path);
    const GrantList list = grants.snapshot();
    EXPECT_EQ(list.files, Paths{c.path});
    EXPECT_EQ(list.dirs, c.dirs);
    // A neighbour that was not granted by name is reachable only through a grant of the folder.
    EXPECT_EQ(grants.allows("/data/set/other.csv"), !c.dirs.empty());
  }
}

TEST(Grants, BoundsKeepTheMostRecentAndRegrantingMovesToTheFront) {
  struct Case {
    const char* kind;
    // Pointers to members let one loop body test the file list and the folder list against their
    // own bounds.
    void (Grants::*grant)(std::string_view);
    std::vector<std::string> GrantList::*list;
    size_t bound;
  };
  const std::vector<Case> cases = {
      {"files", &Grants::grant_file, &GrantList::files, Grants::kMaxFiles},
      {"dirs", &Grants::grant_dir, &GrantList::dirs, Grants::kMaxDirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Grants grants(std::nullopt);
    auto name = [](size_t i) { return "/d/e" + std::to_string(i); };
    // The loop includes the bound itself, so it makes one grant too many. Entry 0 is the oldest
    // and drops out, which leaves entry 1 at the back and the newest at the front.
    for (size_t i = 0; i <= c.bound; ++i) (grants.*c.grant)(name(i));
    Paths list = grants.snapshot().*c.list;
    ASSERT_EQ(list.size(), c.bound);
    EXPECT_EQ(list.front(), name(c.bound));
    EXPECT_EQ(list.back(), name(1));
    EXPECT_FALSE(grants.allows(name(0)));

    (grants.*c.grant)(name(1));
    list = grants.snapshot().*c.list;
    ASSERT_EQ(list.size(), c.bound);
    EXPECT_EQ(list.front(), name(1));
    EXPECT_EQ(std::count(list.begin(), list.end(), name(1)), 1);
    EXPECT_EQ(list.back(), name(2));
  }
}

class GrantsStore : public FilesFixture {
 protected:
  // The "state" folder does not exist at the start of a test, so the first save has to make it.
  std::string store() const { return path("state/grants.json"); }
};

TEST_F(GrantsStore, RoundTripsNewestFirstWithoutTemporaryFiles) {
  {
    // The scope ends this object before the file is read and a second one is loaded from it.
    Grants grants(store());
    grants.grant_file("/a.txt");
    grants.grant_file("/b.txt");
    grants.grant_dir("/proj/");
  }
  // The newest file comes first, and "/proj/" is stored as its key, without the slash.
  EXPECT_EQ(contents(store()), R"({"files":["/b.txt","/a.txt"],"dirs":["/proj"]})");
  EXPECT_EQ(names_in(path("state")), Paths{"grants.json"});

  Grants reloaded(store());
  EXPECT_EQ(reloaded.snapshot().files, (Paths{"/b.txt", "/a.txt"}));
  EXPECT_EQ(reloaded.snapshot().dirs, Paths{"/proj"});
  EXPECT_TRUE(reloaded.allows("/proj/x"));
}

TEST_F(GrantsStore, MalformedStoreIsIgnoredAsAWhole) {
  // Each text has one fault: no "dirs", a trailing comma, an entry that is not a string, text
  // after the object, and a repeated member. The entries that could be read are dropped along with
  // the rest, so "/a" is not allowed.
  const Paths texts = {
      R"({"files":["/a"]})",
      R"({"files":["/a"],"dirs":[],})",
      R"({"files":["/a",3],"dirs":[]})",
      R"({"files":["/a"],"dirs":[]} {})",
      R"({"files":["/a"],"files":["/b"],"dirs":[]})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write("state/grants.json", text);
    Grants grants(store());
    EXPECT_TRUE(grants.snapshot().files.empty());
    EXPECT_TRUE(grants.snapshot().dirs.empty());
    EXPECT_FALSE(grants.allows("/a"));
  }
}

// A list longer than its bound keeps its newest entries, as an addition leaves it; the file is
// rewritten at the next grant as usual.
TEST_F(GrantsStore, ALongListKeepsItsNewestEntries) {
  // The lists are stored newest first, so number 0 is the newest entry and the high numbers are
  // the ones to lose.
  GrantList big;
  for (int i = 0; i < 5000; ++i) big.files.push_back("/f/" + std::to_string(i));
  for (int i = 0; i < 300; ++i) big.dirs.push_back("/d/" + std::to_string(i));
  write("state/grants.json", grants_json(big));

  Grants grants(store());
  const GrantList loaded = grants.snapshot();
  ASSERT_EQ(loaded.files.size(), Grants::kMaxFiles);
  ASSERT_EQ(loaded.dirs.size(), Grants::kMaxDirs);
  // The last files kept are 0 to 999 out of 5000, and the last folders 0 to 99 out of 300, so the
  // bounds cut the old end of each list.
  EXPECT_EQ(loaded.files.back(), "/f/999");
  EXPECT_EQ(loaded.dirs.back(), "/d/99");
  EXPECT_TRUE(grants.allows("/f/999"));
  EXPECT_FALSE(grants.allows("/f/1000"));
  EXPECT_FALSE(grants.allows("/d/100/x"));

  // The new file takes the front and pushes out "/f/999", which leaves "/f/998" as the oldest.
  grants.grant_file("/new");
  // A second object reads the store while the first is still alive, so this also relies on
  // grant_file having saved before it returned.
  const GrantList next_run = Grants(store()).snapshot();
  ASSERT_EQ(next_run.files.size(), Grants::kMaxFiles);
  EXPECT_EQ(next_run.files.front(), "/new");
  EXPECT_EQ(next_run.files.back(), "/f/998");
  EXPECT_EQ(next_run.dirs.size(), Grants::kMaxDirs);
}

TEST(FilesFsError, PrefixesByKind) {
  // Both EACCES and EPERM give the "permission_denied" prefix. An error with no kind of its own,
  // such as EIO, gets the system's text without a prefix.
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "not_found: No such file or directory (os error 2)"},
      {EACCES, "permission_denied: Permission denied (os error 13)"},
      {EPERM, "permission_denied: Operation not permitted (os error 1)"},
      {EIO, "Input/output error (os error 5)"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(page_text(fs_error(err)), text);
}

// ---- files named at launch ----

class LaunchArguments : public FilesFixture {};

TEST_F(LaunchArguments, KeepsExistingFilesAsAbsolutePathsInOrder) {
  for (const char* name : {"a.pdf", "b.txt", "-x", "\xFF.pdf"}) write(name, "x");
  fs::create_directories(path("sub"));
  // Of these, only "b.txt" and the relative "a.pdf" survive. The first argument is skipped as the
  // program, and the folder, the missing file, the path with ".." and the name that is not UTF-8
  // are left out, although three of those four do lead to something that exists.
  const Paths args = {
      path("a.pdf"),  // the program
      "-x",           // an option, even though such a file exists
      path("b.txt"), "a.pdf", path("sub"), path("missing.pdf"), path("sub/../a.pdf"), "\xFF.pdf",
  };
  EXPECT_EQ(Launch::files_from_arguments(args, m_dir), (Paths{path("b.txt"), path("a.pdf")}));
  // With no working folder a relative name cannot be resolved, so only the absolute path is kept.
  EXPECT_EQ(Launch::files_from_arguments(args, std::nullopt), Paths{path("b.txt")});
}

TEST_F(LaunchArguments, DropKeepsExistingFilesInOrder) {
  for (const char* name : {"a.pdf", "b.txt", "\xFF.pdf"}) write(name, "x");
  fs::create_directories(path("sub"));
  const Paths dropped = {
      path("b.txt"),
      "a.pdf",  // relative: a drop names its files absolutely
      path("sub"),      path("missing.pdf"), path("sub/../a.pdf"),
      path("\xFF.pdf"),  // not UTF-8: the page could not name it back
      path("a.pdf"),
  };
  // A drop has no program name to skip, so its first entry counts. The order is that of the drop,
  // with "b.txt" before "a.pdf".
  EXPECT_EQ(Launch::files_from_drop(dropped), (Paths{path("b.txt"), path("a.pdf")}));
}

using testing_support::FakeWindows;

TEST(LaunchDelivery, FilesWaitUntilTheMainPageAsksOnce) {
  Launch launch;
  Grants grants(std::nullopt);
  FakeWindows windows;
  // Deliveries made before the page asks add up in order; the second does not replace the first.
  launch.deliver({"/x/a.pdf"}, grants, windows);
  launch.deliver({"/x/b.pdf"}, grants, windows);
  EXPECT_TRUE(windows.scripts.empty());
  // The grant is made at delivery, before the page has asked for the file.
  EXPECT_TRUE(grants.allows("/x/a.pdf"));
  EXPECT_EQ(launch.take_for_main(), (Paths{"/x/a.pdf", "/x/b.pdf"}));
  EXPECT_TRUE(launch.take_for_main().empty());
}

TEST(LaunchDelivery, AfterTheMainPageAskedFilesArePushedOrDropped) {
  Launch launch;
  Grants grants(std::nullopt);
  FakeWindows windows;
  (void)launch.take_for_main();

  // The request for the main page's files above marks the page as ready, so this delivery goes out
  // as a script and is not kept.
  launch.deliver({"/x/a.pdf"}, grants, windows);
  ASSERT_EQ(windows.scripts.size(), 1u);
  EXPECT_EQ(windows.scripts[0].first, "main");
  // The check before the call makes the script do nothing on a page that has not defined the
  // function.
  EXPECT_EQ(windows.scripts[0].second, "window.__qsDesktopOpen&&window.__qsDesktopOpen([\"/x/a.pdf\"])");

  // With the main window gone there is nobody to push to. The files are still granted, but they
  // are not kept for a later request, as the last check shows.
  windows.windows.erase("main");
  launch.deliver({"/x/c.pdf"}, grants, windows);
  EXPECT_EQ(windows.scripts.size(), 1u);
  EXPECT_TRUE(grants.allows("/x/c.pdf"));
  EXPECT_TRUE(launch.take_for_main().empty());
}

// Files dropped on the main window wait for its page as a later launch's do; dropped on any other
// window, they reach its page at once.
TEST(LaunchDelivery, DroppedFilesGoToTheWindowTheyWereDroppedOn) {
  Launch launch;
  Grants grants(std::nullopt);
  FakeWindows windows;
  launch.deliver_to("main", {"/x/a.pdf"}, grants, windows);
  launch.deliver_to("app-inkwell-2", {"/x/b.pdf", "/x/c.pdf"}, grants, windows);
  // An empty hand-over sends no script, so the count below stays at one.
  launch.deliver_to("app-inkwell-2", {}, grants, windows);
  ASSERT_EQ(windows.scripts.size(), 1u);
  EXPECT_EQ(windows.scripts[0].first, "app-inkwell-2");
  EXPECT_EQ(windows.scripts[0].second, "window.__qsDesktopOpen&&window.__qsDesktopOpen([\"/x/b.pdf\",\"/x/c.pdf\"])");
  EXPECT_TRUE(grants.allows("/x/a.pdf") && grants.allows("/x/b.pdf") && grants.allows("/x/c.pdf"));
  // The main page had not asked yet, so its file was kept for it and not pushed.
  EXPECT_EQ(launch.take_for_main(), Paths{"/x/a.pdf"});
}

// A hand-over of more files than one may grant (10,000 dropped at once, say) grants the first
// ones only, hands only those to the page, and pushes out none of the grants given just before.
TEST(LaunchDelivery, AHandOverPastTheBatchBoundKeepsEarlierGrantsAndDeliversOnlyWhatIsGranted) {
  Launch launch;
  Grants grants(std::nullopt);
  FakeWindows windows;
  // These earlier grants leave room for exactly one full batch, so a hand-over that granted even
  // one file too many would push out "/earlier/0".
  for (size_t i = 0; i < Grants::kMaxFiles - Grants::kMaxBatch; ++i) grants.grant_file("/earlier/" + std::to_string(i));
  Paths dropped;
  for (int i = 0; i < 10000; ++i) dropped.push_back("/drop/" + std::to_string(i));

  // The second pass grants the same files again, which only moves them to the front, so the
  // earlier grants survive that one too.
  for (const char* label : {"app-inkwell-2", "main"}) {
    SCOPED_TRACE(label);
    // The old script is cleared so that each pass counts its own. Taking the main page's files
    // next makes the page count as ready, so the pass for "main" pushes a script as well.
    windows.scripts.clear();
    (void)launch.take_for_main();
    const Paths delivered(dropped.begin(), dropped.begin() + Grants::kMaxBatch);
    EXPECT_EQ(launch.deliver_to(label, dropped, grants, windows), delivered);
    ASSERT_EQ(windows.scripts.size(), 1u);
    EXPECT_EQ(windows.scripts[0].second, open_files_script(delivered));
    for (const std::string& path : delivered) ASSERT_TRUE(grants.allows(path)) << path;
    // The first file past the batch is refused, so the page is not handed a path that it could not
    // read.
    EXPECT_FALSE(grants.allows(dropped[Grants::kMaxBatch]));
    EXPECT_TRUE(grants.allows("/earlier/0"));
    // The earlier grants and one batch together fill the list exactly to its bound.
    EXPECT_EQ(grants.snapshot().files.size(), Grants::kMaxFiles);
  }
}

// Fifty files launched at once are granted with one save of the store, not fifty: each save
// waits for the disk on the thread that runs every window.
TEST_F(GrantsStore, FilesLaunchedTogetherAreSavedOnce) {
  Grants grants(store());
  // A watch can only be put on a folder that exists. This save also happens before the watch
  // starts, so it is not counted.
  grants.grant_file("/first");  // the store's folder exists from here on
  // Without IN_NONBLOCK the read loop below would wait for more events once it had taken them all;
  // with it, read fails and the loop ends.
  const UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), path("state").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  Paths launched;
  // Number 7 is a sheet set, so its folder is granted as well. That puts a folder grant into the
  // same hand-over, and it must not cost a save of its own.
  for (int i = 0; i < 50; ++i) launched.push_back("/x/" + std::to_string(i) + (i == 7 ? ".qssheets" : ".pdf"));
  Launch launch;
  FakeWindows windows;
  launch.deliver(launched, grants, windows);

  int saves = 0;
  // The buffer is read as inotify_event structs, so it needs their alignment.
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
    // Events vary in length: a fixed header, then len bytes for the name. The step must add both,
    // or the next event would be read from the middle of a name.
    for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      const auto* event = reinterpret_cast<inotify_event*>(p);
      // A save shows up as a rename onto "grants.json". Events for other names and closes after
      // writing are passed over, and len is checked first because an event may carry no name.
      if ((event->mask & IN_MOVED_TO) && event->len && std::string(event->name) == "grants.json") ++saves;
    }
  }
  EXPECT_EQ(saves, 1);
  const GrantList saved = Grants(store()).snapshot();
  // The fifty launched files and "/first" make 51.
  EXPECT_EQ(saved.files.size(), 51u);
  EXPECT_EQ(saved.files.front(), "/x/49.pdf");
  // Only the sheet set opens up its folder; the 49 PDF files add none.
  EXPECT_EQ(saved.dirs, Paths{"/x"});
}

// ---- dialog options ----

TEST(DialogOpts, DecodesEveryShape) {
  struct Case {
    std::string args;
    bool multiple;
    std::vector<std::pair<std::string, Paths>> filters;
    std::optional<std::string> default_path, title;
  };
  // A null path or title means the same as leaving it out. In the last case, "multiple" inside the
  // unknown member "x" neither sets the option nor counts as a repeat, and both filters may have a
  // "name" because each is an object of its own.
  const std::vector<Case> cases = {
      {R"({"opts":{}})", false, {}, std::nullopt, std::nullopt},
      {R"({"opts":{"multiple":true,"filters":[{"name":"Docs","extensions":["pdf",".txt"]}],)"
       R"("defaultPath":"/a/b.txt","title":"Pick"}})",
       true,
       {{"Docs", {"pdf", ".txt"}}},
       "/a/b.txt",
       "Pick"},
      {R"({"opts":{"defaultPath":null,"title":null}})", false, {}, std::nullopt, std::nullopt},
      // Unknown members are ignored, even repeated ones, and repetition is judged per object.
      {R"({"opts":{"other":1,"other":2,"x":{"multiple":1,"multiple":2},)"
       R"("filters":[{"name":"A","extensions":[],"extra":0},{"name":"B","extensions":["b"]}]}})",
       false,
       {{"A", {}}, {"B", {"b"}}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto opts = decode_dialog_opts(json_call("qs_open_dialog", c.args));
    ASSERT_TRUE(opts.ok()) << opts.error();
    EXPECT_EQ(opts->multiple, c.multiple);
    // Filters are turned into plain pairs so that the whole list can be compared at once.
    std::vector<std::pair<std::string, Paths>> filters;
    for (const auto& f : opts->filters) filters.emplace_back(f.name, f.extensions);
    EXPECT_EQ(filters, c.filters);
    EXPECT_EQ(opts->default_path, c.default_path);
    EXPECT_EQ(opts->title, c.title);
  }
}

TEST(DialogOpts, ErrorsSayWhatWasWrong) {
  const std::string missing = "command qs_open_dialog missing required key opts";
  const std::string invalid = "invalid args `opts` for command `qs_open_dialog`: ";
  // A null "opts" counts as missing, but a null "multiple" or filter name is a wrong type. Faults
  // deep inside a filter are still reported against `opts`, the argument that holds them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", missing},
      {R"({"opts":null})", missing},
      {R"({"opts":{},"opts":{}})", invalid + "duplicate field `opts`"},
      {R"({"opts":[]})", invalid + "invalid type: sequence, expected struct DialogOpts"},
      {R"({"opts":"x"})", invalid + "invalid type: string \"x\", expected struct DialogOpts"},
      {R"({"opts":{"multiple":"yes"}})", invalid + "invalid type: string \"yes\", expected a boolean"},
      {R"({"opts":{"multiple":null}})", invalid + "invalid type: null, expected a boolean"},
      {R"({"opts":{"multiple":true,"multiple":false}})", invalid + "duplicate field `multiple`"},
      {R"({"opts":{"title":5}})", invalid + "invalid type: integer `5`, expected a string"},
      {R"({"opts":{"defaultPath":true}})", invalid + "invalid type: boolean `true`, expected a string"},
      {R"({"opts":{"title":"a","title":"b"}})", invalid + "duplicate field `title`"},
      {R"({"opts":{"filters":{}}})", invalid + "invalid type: map, expected a sequence"},
      {R"({"opts":{"filters":[3]}})", invalid + "invalid type: integer `3`, expected struct Filter"},
      {R"({"opts":{"filters":[{"extensions":["pdf"]}]}})", invalid + "missing field `name`"},
      {R"({"opts":{"filters":[{"name":"A"}]}})", invalid + "missing field `extensions`"},
      {R"({"opts":{"filters":[{"name":null,"extensions":[]}]}})", invalid + "invalid type: null, expected a string"},
      {R"({"opts":{"filters":[{"name":"A","extensions":"pdf"}]}})",
       invalid + "invalid type: string \"pdf\", expected a sequence"},
      {R"({"opts":{"filters":[{"name":"A","extensions":["pdf",1]}]}})",
       invalid + "invalid type: integer `1`, expected a string"},
      {R"({"opts":{"filters":[{"name":"A","extensions":[]},{"name":"B","name":"C","extensions":[]}]}})",
       invalid + "duplicate field `name`"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    const auto opts = decode_dialog_opts(json_call("qs_open_dialog", args));
    ASSERT_FALSE(opts.ok());
    EXPECT_EQ(opts.error(), text);
  }
}

TEST(DialogFilters, LeadingDotsAndEmptyExtensionsGo) {
  // All leading dots go, so "..txt" becomes "txt", while the dot inside "a.b" and the capitals of
  // "PDF" stay. An extension with nothing left is dropped, and so is a filter with no extensions
  // left, as "Nothing" shows.
  const auto cleaned = clean_filters({
      {"Drawings", {".pdf", "", "PDF"}},
      {"Nothing", {"", ".", ".."}},
      {"Text", {"..txt", "a.b"}},
  });
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned[0].name, "Drawings");
  EXPECT_EQ(cleaned[0].extensions, (Paths{"pdf", "PDF"}));
  EXPECT_EQ(cleaned[1].name, "Text");
  EXPECT_EQ(cleaned[1].extensions, (Paths{"txt", "a.b"}));
}

// ---- dialog commands ----

// Records the request and answers with what the test put in.
class FakeDialogs : public Dialogs {
 public:
  // Unless a test sets something else, the dialog is cancelled.
  Choice answer = std::optional<Paths>{};
  // Empty until a dialog is asked for; each later request replaces the one before.
  std::optional<FileDialogRequest> seen;

  Choice choose(const FileDialogRequest& request) override {
    seen = request;
    return answer;
  }
};

class DialogCommands : public testing::Test {
 protected:
  Grants m_grants{std::nullopt};
  FakeDialogs m_dialogs;
};

TEST_F(DialogCommands, OpenAnswersAnArrayAndGrantsEachFile) {
  struct Case {
    const char* multiple;
    Paths chosen;
    FileDialogRequest::Kind kind;
    std::string answer;
  };
  // One chosen file is still answered as an array. The byte 0xFF is not valid UTF-8, so in the
  // reply it becomes the replacement character, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"false", {"/data/set/main.qssheets"}, FileDialogRequest::Kind::OpenFile, R"(["/data/set/main.qssheets"])"},
      {"true",
       {"/data/b.pdf", "/data/\xFF.pdf"},
       FileDialogRequest::Kind::OpenFiles,
       "[\"/data/b.pdf\",\"/data/\xEF\xBF\xBD.pdf\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiple);
    m_dialogs.answer = std::optional<Paths>(c.chosen);
    const auto reply = open_dialog(
        m_grants, m_dialogs,
        json_call(
            "qs_open_dialog",
            std::string(R"({"opts":{"title":"Open","multiple":)") + c.multiple +
                R"(,"filters":[{"name":"Drawings","extensions":[".pdf","","PDF"]},{"name":"None","extensions":[""]}]}})",
            "app-1"));
    EXPECT_EQ(show(reply), c.answer);
    ASSERT_TRUE(m_dialogs.seen);
    const FileDialogRequest& request = *m_dialogs.seen;
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.parent, "app-1");
    EXPECT_EQ(request.title, "Open");
    // The filter "None" has only an empty extension, so cleaning removes it before the dialog sees
    // the list.
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Drawings");
    EXPECT_EQ(request.filters[0].extensions, (Paths{"pdf", "PDF"}));
    // An open dialog gets neither a starting folder nor a proposed name when no default path is
    // given.
    EXPECT_FALSE(request.folder);
    EXPECT_FALSE(request.proposed_name);
  }
  EXPECT_TRUE(m_grants.allows("/data/set/main.qssheets"));
  EXPECT_TRUE(m_grants.allows("/data/set/linked.csv"));  // the sheet set's folder
  EXPECT_TRUE(m_grants.allows("/data/b.pdf"));
  // The grant matches the text that the page was given, with the replacement character in place of
  // the bad byte, because that is what the page can send back.
  EXPECT_TRUE(m_grants.allows("/data/\xEF\xBF\xBD.pdf"));
}

TEST_F(DialogCommands, CancelGivesNullAndFailurePassesThrough) {
  using Command = Reply (*)(Grants&, Dialogs&, const Invocation&);
  // The three commands have the same signature, so one loop can check what they share.
  const std::vector<std::pair<const char*, Command>> commands = {
      {"qs_open_dialog", open_dialog},
      {"qs_save_dialog", save_dialog},
      {"qs_open_folder_dialog", open_folder_dialog},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    const Invocation call = json_call(name, R"({"opts":{}})");
    m_dialogs.answer = std::optional<Paths>{};
    EXPECT_EQ(show(command(m_grants, m_dialogs, call)), "null");
    m_dialogs.answer = fail("no display");
    EXPECT_EQ(show(command(m_grants, m_dialogs, call)), "error: no display");
    // The fake is still set to fail with "no display", so getting the decoding error instead shows
    // that the options are decoded before the dialog is asked.
    EXPECT_EQ(show(command(m_grants, m_dialogs, json_call(name, R"({"opts":3})"))),
              error_text(std::string("invalid args `opts` for command `") + name +
                         "`: invalid type: integer `3`, expected struct DialogOpts"));
  }
  // Cancelled, failed and badly formed calls must leave no grant behind.
  EXPECT_TRUE(m_grants.snapshot().files.empty());
  EXPECT_TRUE(m_grants.snapshot().dirs.empty());
}

TEST_F(DialogCommands, SaveGrantsOnlyTheChosenFile) {
  // Opening a sheet set grants its folder, but saving one must not. The chosen name has that
  // extension so that the last check can tell the two apart.
  m_dialogs.answer = std::optional<Paths>(Paths{"/data/set/copy.qssheets"});
  const auto reply =
      save_dialog(m_grants, m_dialogs,
                  json_call("qs_save_dialog", R"({"opts":{"filters":[{"name":"Sheets","extensions":["qssheets"]}]}})"));
  EXPECT_EQ(show(reply), R"("/data/set/copy.qssheets")");
  ASSERT_TRUE(m_dialogs.seen);
  EXPECT_EQ(m_dialogs.seen->kind, FileDialogRequest::Kind::Save);
  EXPECT_EQ(m_dialogs.seen->parent, "main");
  EXPECT_FALSE(m_dialogs.seen->title);
  ASSERT_EQ(m_dialogs.seen->filters.size(), 1u);
  EXPECT_EQ(m_dialogs.seen->filters[0].extensions, Paths{"qssheets"});
  EXPECT_TRUE(m_grants.allows("/data/set/copy.qssheets"));
  EXPECT_FALSE(m_grants.allows("/data/set/linked.csv"));
}

TEST_F(DialogCommands, SaveStartsInTheFolderOfAGrantedDefaultPathOnly) {
  m_grants.grant_file("/data/plan.pdf");
  struct Case {
    // Kept as JSON text and pasted into the arguments, so that null can be a case next to the
    // strings.
    std::string default_path;  // JSON
    std::optional<std::string> folder, name;
  };
  // The last part of the path is proposed as the name whether or not the path is granted. The
  // folder is passed on only for a granted path: "/data/plan.pdf" starts the dialog in "/data",
  // while "/secret/plans/q3.pdf" gives just "q3.pdf".
  const std::vector<Case> cases = {
      {R"("/data/plan.pdf")", "/data", "plan.pdf"},
      {R"("/secret/plans/q3.pdf")", std::nullopt, "q3.pdf"},
      {R"("report.pdf")", std::nullopt, "report.pdf"},
      {R"("")", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_path);
    m_dialogs.answer = std::optional<Paths>{};
    const auto reply = save_dialog(m_grants, m_dialogs,
                                   json_call("qs_save_dialog", R"({"opts":{"defaultPath":)" + c.default_path + "}}"));
    EXPECT_EQ(show(reply), "null");
    ASSERT_TRUE(m_dialogs.seen);
    EXPECT_EQ(m_dialogs.seen->folder, c.folder);
    EXPECT_EQ(m_dialogs.seen->proposed_name, c.name);
  }
}

TEST_F(DialogCommands, FolderGrantsTheFolderAndOffersNoFilters) {
  // The request below also sets "multiple" and a filter. Neither applies to choosing a folder: one
  // path comes back as a plain string, and no filters reach the dialog.
  m_dialogs.answer = std::optional<Paths>(Paths{"/data/chosen"});
  const auto reply = open_folder_dialog(
      m_grants, m_dialogs,
      json_call("qs_open_folder_dialog",
                R"({"opts":{"title":"Where?","multiple":true,"filters":[{"name":"A","extensions":["a"]}]}})"));
  EXPECT_EQ(show(reply), R"("/data/chosen")");
  ASSERT_TRUE(m_dialogs.seen);
  EXPECT_EQ(m_dialogs.seen->kind, FileDialogRequest::Kind::OpenFolder);
  EXPECT_EQ(m_dialogs.seen->title, "Where?");
  EXPECT_TRUE(m_dialogs.seen->filters.empty());
  EXPECT_EQ(m_grants.snapshot().dirs, Paths{"/data/chosen"});
  EXPECT_TRUE(m_grants.snapshot().files.empty());
  // The grant reaches any depth below the chosen folder.
  EXPECT_TRUE(m_grants.allows("/data/chosen/deep/x.txt"));
}

// ---- reading, writing, inspecting, listing ----

class FilesAccess : public FilesFixture {
 protected:
  Grants m_grants{std::nullopt};
};

TEST_F(FilesAccess, UngrantedPathsAreRefusedBeforeAnythingIsTouched) {
  write("secret.txt", "old");
  fs::create_directories(path("hidden"));
  const std::string refused = error_text(kNotAllowed);
  // All four commands give the same refusal for things that do exist, so the reply does not tell
  // the page what is there.
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("secret.txt")))), refused);
  EXPECT_EQ(show(stat_path(m_grants, path_call("qs_stat", path("secret.txt")))), refused);
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", path("hidden")))), refused);
  EXPECT_EQ(show(write_file(m_grants, write_call(path("secret.txt"), "new"))), refused);
  // The refused write must not have changed the file.
  EXPECT_EQ(contents(path("secret.txt")), "old");
  // Granting the file does not reach its neighbours or its folder.
  m_grants.grant_file(path("secret.txt"));
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", m_dir))), refused);
  // This path leads to the granted file, but a ".." component gives it no key, so it is refused
  // whatever it points to.
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("hidden/../secret.txt")))), refused);
}

TEST_F(FilesAccess, PathArgumentIsDecodedFirst) {
  // Nothing is granted in this test, so a check of the grants made first would answer with the
  // refusal. Getting these texts shows that decoding comes before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "command qs_read_file missing required key path"},
      {R"({"path":7})", "invalid args `path` for command `qs_read_file`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(show(read_file(m_grants, json_call("qs_read_file", args))), error_text(text));
  }
}

class FilesRead : public FilesAccess {};

TEST_F(FilesRead, AnswersTheRawBytes) {
  // The literal is split because a, b and c are hex digits and would be read as part of "\xFF".
  // The length, 6, is given because the first byte is a NUL.
  const std::string bytes(
      "\x00\xFF"
      "abc\n",
      6);
  write("data.bin", bytes);
  write("empty.txt", "");
  m_grants.grant_file(path("data.bin"));
  m_grants.grant_file(path("empty.txt"));
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("data.bin")))), "blob:" + bytes);
  // An empty file is answered as an empty blob, not as null or an error.
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("empty.txt")))), "blob:");
}

TEST_F(FilesRead, FailuresGiveFileSystemTexts) {
  // The whole folder is granted, so the failures below come from the file system and not from the
  // grants.
  m_grants.grant_dir(m_dir);
  fs::create_directories(path("folder"));
  write("locked.txt", "x");
  fs::permissions(path("locked.txt"), fs::perms::none);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.txt", "not_found: No such file or directory (os error 2)"},
      {"folder", "Is a directory (os error 21)"},
  };
  // Root reads files whatever their mode.
  if (::geteuid() != 0) cases.emplace_back("locked.txt", "permission_denied: Permission denied (os error 13)");
  // A folder is no special kind of failure: its text is the system's own, without a prefix.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path(name)))), error_text(text));
  }
}

class FilesWrite : public FilesAccess {};

TEST_F(FilesWrite, ReplacesInOneStepKeepingPermissionBits) {
  write("doc.txt", "old content");
  // These bits, 0600, are narrower than a new file gets under the usual umask, so the check below
  // can tell that they were carried over.
  fs::permissions(path("doc.txt"), fs::perms::owner_read | fs::perms::owner_write);
  m_grants.grant_file(path("doc.txt"));
  // A reader that opened the old file keeps seeing it whole: the file is replaced, not rewritten.
  const int old_fd = ::open(path("doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  EXPECT_EQ(show(write_file(m_grants, write_call(path("doc.txt"), "new"))), "null");
  EXPECT_EQ(contents(path("doc.txt")), "new");
  EXPECT_EQ(mode_of(path("doc.txt")), 0600u);
  // The zeroed buffer is longer than the text, so what is read ends in a NUL and can be compared
  // as a string.
  char buffer[32] = {};
  // The old text is 11 bytes long. Had the file been rewritten in place, this descriptor would
  // read "new", 3 bytes.
  EXPECT_EQ(::pread(old_fd, buffer, sizeof buffer, 0), 11);
  EXPECT_STREQ(buffer, "old content");
  ::close(old_fd);
  // The file is the only entry left, so the step of replacing it left no temporary file behind.
  EXPECT_EQ(names_in(m_dir), Paths{"doc.txt"});
}

TEST_F(FilesWrite, NewFileGetsTheDefaultModeAndMayBeEmpty) {
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  m_grants.grant_dir(m_dir);
  EXPECT_EQ(show(write_file(m_grants, write_call(path("fresh.txt"), ""))), "null");
  // Reading the contents would give empty text for a missing file too, so the file's existence is
  // checked directly.
  EXPECT_TRUE(fs::is_regular_file(path("fresh.txt")));
  EXPECT_EQ(fs::file_size(path("fresh.txt")), 0u);
  // With a umask of 022, for instance, this comes to 0644.
  EXPECT_EQ(mode_of(path("fresh.txt")), 0666u & ~mask);
}

TEST_F(FilesWrite, IntoADeletedFolderFailsWithoutLeftovers) {
  fs::create_directories(path("gone"));
  m_grants.grant_dir(path("gone"));
  // A grant is about the path, so it still covers the folder after it is removed, and the write
  // gets as far as the file system.
  fs::remove(path("gone"));
  const std::string reply = show(write_file(m_grants, write_call(path("gone/a.txt"), "x")));
  EXPECT_TRUE(reply.starts_with("error: not_found: ")) << reply;
  // The empty listing also shows that the write did not make the folder again.
  EXPECT_TRUE(names_in(m_dir).empty());
}

// Percent-encodes everything but letters, digits and ".-_".
std::string encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: isalnum is undefined for negative values other than EOF, and
  // the shift and the mask below must give indexes from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes "%20". The slashes of a path are
      // encoded as well, as "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(FilesWrite, PathHeaderIsPrintablePercentEncodedUtf8) {
  m_grants.grant_dir(m_dir);
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> body;
    std::string reply;
    std::optional<std::string> written;  // the file that must now hold the body
  };
  // A tab may stand as it is, but a newline, DEL or a raw byte above ASCII makes the header
  // unusable. So does an escape that is malformed, cut short or decodes to something other than
  // UTF-8. The path is checked before the body: with both missing, the reply is about the path.
  const std::vector<Case> cases = {
      {encode(path("a b.txt")), "one", "null", "a b.txt"},
      {path("a+b.txt"), "two", "null", "a+b.txt"},  // "+" is not a space
      {path("tab\there.txt"), "three", "null", "tab\there.txt"},
      {path("caf%C3%A9.txt"), "four", "null", "caf\xC3\xA9.txt"},
      {std::nullopt, "x", "error: missing path", std::nullopt},
      {path("caf\xC3\xA9.txt"), "x", "error: missing path", std::nullopt},
      {path("del\x7F.txt"), "x", "error: missing path", std::nullopt},
      {path("line\n.txt"), "x", "error: missing path", std::nullopt},
      {path("bad%zz.txt"), "x", "error: missing path", std::nullopt},
      {path("cut%2"), "x", "error: missing path", std::nullopt},
      {path("%ff.txt"), "x", "error: missing path", std::nullopt},
      {path("nobody.txt"), std::nullopt, "error: expected raw bytes", std::nullopt},
      {std::nullopt, std::nullopt, "error: missing path", std::nullopt},
      // A NUL would cut the path short for the system; the grants refuse it.
      {path("x%00.txt"), "x", error_text(kNotAllowed), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    EXPECT_EQ(show(write_file(m_grants, write_call(c.header, c.body))), c.reply);
    if (c.written) {
      // The cases that name a written file also have a body, so it can be read here without a
      // check.
      EXPECT_EQ(contents(path(*c.written)), *c.body);
    }
  }
  // Only the four accepted names are there, so the refused calls created nothing and the accepted
  // ones left no temporary files.
  EXPECT_EQ(names_in(m_dir), (Paths{"a b.txt", "a+b.txt", "caf\xC3\xA9.txt", "tab\there.txt"}));
}

TEST_F(FilesWrite, JsonBodyIsNotRawBytes) {
  m_grants.grant_dir(m_dir);
  Invocation call = json_call("qs_write_file", R"({"data":"x"})");
  // The header is valid and the folder granted, so the refusal can only be about the body.
  call.headers["x-qs-path"] = path("a.txt");
  EXPECT_EQ(show(write_file(m_grants, call)), "error: expected raw bytes");
  EXPECT_FALSE(fs::exists(path("a.txt")));
}

class WriteAtomic : public FilesFixture {};

TEST_F(WriteAtomic, LongFileNamesCanBeWritten) {
  // Linux file systems commonly allow 255 bytes in a name. At 250, a temporary name made by adding
  // more than five characters to this one would be too long.
  const std::string name(250, 'n');
  ASSERT_TRUE(write_atomic(path(name), std::string_view("long")).ok());
  EXPECT_EQ(contents(path(name)), "long");
  EXPECT_EQ(names_in(m_dir), Paths{name});
}

// A program file's folders are made on the way; where one cannot be, the save says so and
// writes nothing.
TEST_F(WriteAtomic, SavingAFileMakesItsFoldersOrSaysWhyNot) {
  ASSERT_TRUE(save_file(path("a/b/state.json"), "{}").ok());
  EXPECT_EQ(contents(path("a/b/state.json")), "{}");

  // A regular file stands where the folder "taken" would have to be, so the folders below it
  // cannot be made.
  write("taken", "a file where a folder would go");
  const Result<> saved = save_file(path("taken/c/state.json"), "{}");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("the folder could not be made: ")) << saved.error();
  // The file in the way must be left as it was.
  EXPECT_EQ(contents(path("taken")), "a file where a folder would go");
}

class FilesStat : public FilesAccess {};

TEST_F(FilesStat, RegularFilesOnly) {
  m_grants.grant_dir(m_dir);
  write("sheet.csv", "12345");
  write("old.txt", "");
  fs::create_directories(path("folder"));
  // The answers follow the link, so "link.csv" has the size and time of the file it points to.
  fs::create_symlink(path("sheet.csv"), path("link.csv"));
  // One second and 500,000,000 nanoseconds are 1.5 seconds, given as 1500 milliseconds. The other
  // time, -2 seconds plus half a second, is 1.5 seconds before 1970, and for that "mtime" is null.
  const timespec after[2] = {{1, 500000000}, {1, 500000000}};
  const timespec before[2] = {{-2, 500000000}, {-2, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("sheet.csv").c_str(), after, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, path("old.txt").c_str(), before, 0), 0);
  // A folder and a missing file both give null instead of an error, so a caller cannot tell them
  // apart by this command.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sheet.csv", R"({"size":5,"mtime":1500})"},
      {"link.csv", R"({"size":5,"mtime":1500})"},
      {"old.txt", R"({"size":0,"mtime":null})"},
      {"folder", "null"},
      {"missing", "null"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(show(stat_path(m_grants, path_call("qs_stat", path(name)))), answer);
  }
}

class ListDir : public FilesAccess {};

TEST_F(ListDir, FoldersFirstThenByLowerCaseNameWithHiddenEntriesAndLinksAsFiles) {
  for (const char* name : {"b.txt", "A.txt", ".hidden", "sub/inner.txt"}) write(name, "x");
  fs::create_directories(path("Zeta"));
  // A link is listed with "dir" false even when it points to a folder.
  fs::create_directory_symlink(path("sub"), path("link"));
  m_grants.grant_dir(m_dir);
  // Comparing in lower case puts "sub" before "Zeta"; by plain bytes the capital would come first.
  // The hidden file leads the files because a dot sorts before letters.
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", m_dir))),
            R"([{"name":"sub","dir":true},{"name":"Zeta","dir":true},{"name":".hidden","dir":false},)"
            R"({"name":"A.txt","dir":false},{"name":"b.txt","dir":false},{"name":"link","dir":false}])");
}

TEST_F(ListDir, FailuresGiveFileSystemTexts) {
  m_grants.grant_dir(m_dir);
  write("file.txt", "x");
  // The folder is granted, so a missing path reaches the file system and gets its error, where the
  // stat command would answer null.
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", path("missing")))),
            "error: not_found: No such file or directory (os error 2)");
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", path("file.txt")))),
            "error: Not a directory (os error 20)");
  fs::create_directories(path("empty"));
  // A folder with nothing in it gives an empty array, so it cannot be mistaken for a failure.
  EXPECT_EQ(show(list_dir(m_grants, path_call("qs_list_dir", path("empty")))), "[]");
}

TEST(ListDirSort, UnicodeLowerCaseComparedAsBytesWithStableTies) {
  // The two folders come first, "y" before "Z" because it compares as "z". Both "b" and "B" lower
  // to "b", so they keep the order they have here. Some literals are split because the letter
  // after the escape is a hex digit and would be read as part of it.
  std::vector<DirEntry> entries = {
      {"z", false},
      {"\xC3\x89"
       "b",
       false},
      {"b", false},
      {"\xC3\xA9"
       "a",
       false},  // "Éb", "éa"
      {"B", false},
      {"y", true},
      {"a", false},
      {"Z", true},
  };
  sort_dir_entries(entries);
  Paths names;
  for (const auto& e : entries) names.push_back(e.name);
  // "Éb" lowers to "éb", after "éa"; both come after "z", as their first byte is above 0x7F.
  EXPECT_EQ(names, (Paths{"y", "Z", "a", "b", "B", "z",
                          "\xC3\xA9"
                          "a",
                          "\xC3\x89"
                          "b"}));
}

}  // namespace
}  // namespace shell
