// The reader of the shell's own files, and what their owners (the grants, the update
// preferences, the stores of where windows were) make of a file that is not read: their defaults,
// with the file left as it is.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/state_file.h"
#include "files/grants.h"
#include "temp_dir.h"
#include "updates/updates.h"
#include "windows/window_store.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public testing_support::TempDir {
 protected:
  // What stands in place of a state file: a FIFO (whose plain open would wait for a writer), a
  // link to /dev/zero (endless), a folder.
  void make(const std::string& rel, const std::string& kind) const {
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path(rel).c_str(), 0600), 0);
    }
    if (kind == "zero") fs::create_symlink("/dev/zero", path(rel));
    if (kind == "folder") fs::create_directory(path(rel));
  }
  // Still what it was made as: the owner wrote nothing over it.
  bool kept(const std::string& rel, const std::string& kind) const {
    const fs::file_status st = fs::symlink_status(path(rel));
    if (kind == "fifo") return st.type() == fs::file_type::fifo;
    if (kind == "zero") return st.type() == fs::file_type::symlink && fs::read_symlink(path(rel)) == "/dev/zero";
    return st.type() == fs::file_type::directory;
  }
};

TEST_F(StateFileTest, ReadsOnlyRegularFilesWithinTheBound) {
  write("small.json", R"({"auto":true})");
  write("at-bound.json", std::string(64, 'x'));
  write("past-bound.json", std::string(65, 'x'));
  make("fifo.json", "fifo");
  make("zero.json", "zero");
  make("folder.json", "folder");
  fs::create_symlink(path("small.json"), path("link.json"));
  struct Case {
    std::string name;
    std::optional<std::string> text;  // when read
    std::string error;                // when refused
  };
  const std::vector<Case> cases = {
      {"small.json", R"({"auto":true})", ""},
      {"at-bound.json", std::string(64, 'x'), ""},
      {"link.json", R"({"auto":true})", ""},  // a link to a regular file is that file
      {"missing.json", std::nullopt, ""},
      {"past-bound.json", std::nullopt, "larger than 64 bytes"},
      {"fifo.json", std::nullopt, "not a regular file but a FIFO"},
      {"zero.json", std::nullopt, "not a regular file but a device"},
      {"folder.json", std::nullopt, "not a regular file but a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_state_file(path(c.name), 64);
    ASSERT_EQ(read.ok(), c.error.empty()) << (read ? "" : read.error());
    if (read) EXPECT_EQ(*read, c.text);
    else EXPECT_EQ(read.error(), c.error);
  }
}

// A file whose size says nothing of what it yields (the kernel's files say 0) is held to the
// bound by what is read.
TEST_F(StateFileTest, TheBoundHoldsForWhatIsReadNotForTheSizeAFileStates) {
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  const auto read = read_state_file("/proc/self/status", 16);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "larger than 16 bytes");
  EXPECT_TRUE(read_state_file("/proc/self/status", kSmallStateFileLimit).ok());
}

TEST_F(StateFileTest, OwnersUseTheirDefaultsAndLeaveWhatIsThereAsItIs) {
  for (const std::string kind : {"fifo", "zero", "folder"}) {
    SCOPED_TRACE(kind);
    const std::string grants_file = kind + "-grants.json", prefs_file = kind + "-updates.json",
                      state_file = kind + "-window-state.json";
    make(grants_file, kind);
    make(prefs_file, kind);
    make(state_file, kind);

    Grants grants(path(grants_file));
    EXPECT_TRUE(grants.snapshot().files.empty());
    grants.grant_file("/data/plan.pdf");
    EXPECT_TRUE(grants.allows("/data/plan.pdf")) << "the grant holds for this run";
    EXPECT_TRUE(kept(grants_file, kind));

    Updates updates(Feed{"https://feed.example/f.json", "key", true}, path(prefs_file));
    EXPECT_TRUE(updates.automatic()) << "the feed's default";
    (void)updates.set_automatic(false);
    EXPECT_FALSE(updates.automatic());
    EXPECT_TRUE(kept(prefs_file, kind));

    WindowStateStore store(path(state_file));
    EXPECT_FALSE(store.contains("main"));
    store.put("main", SavedWindow{.width = 800, .height = 600});
    EXPECT_TRUE(store.save());
    EXPECT_TRUE(kept(state_file, kind));
  }
}

}  // namespace
}  // namespace shell
