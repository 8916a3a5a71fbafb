// What a granted folder reaches on the disk: links inside it are followed while they stay
// beneath it, for reading, writing, inspecting and listing; files granted themselves follow
// their links; nothing that is not a regular file is read; saves keep links and clean up after
// killed saves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blob.h"
#include "base/fd.h"
#include "files/beneath.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "replies.h"
#include "temp_dir.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

using testing_support::error_text;
using testing_support::kNotAllowed;
using testing_support::path_call;
using testing_support::show;

Invocation write_call(const std::string& path, const std::string& body) {
  Invocation call;
  call.command = "qs_write_file";
  call.window = "main";
  call.headers["x-qs-path"] = path;  // test paths need no percent-encoding
  auto blob = Blob::from_text(body);
  EXPECT_TRUE(blob.ok());
  if (blob) call.raw = std::move(*blob);
  return call;
}

// granted/ is a granted folder, other/ another one, outside/ is not granted. The links in
// granted/ point every way a link can.
class Containment : public testing_support::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    write("granted/inside.txt", "in");
    write("granted/sub/deep.txt", "deep");
    write("outside/secret.txt", "secret");
    write("other/o.txt", "other");
    link("sub/deep.txt", "rel-in");
    link("sub", "rel-in-dir");
    link("sub/../inside.txt", "rel-up-in");
    link(path("granted/inside.txt"), "abs-in");
    link(path("granted/sub"), "abs-in-dir");
    link("../outside/secret.txt", "rel-out");
    link(path("outside/secret.txt"), "abs-out");
    link("../outside", "rel-out-dir");
    link("/etc", "etc");
    link("chain-out-2", "chain-out-1");
    link("../outside/secret.txt", "chain-out-2");
    link("chain-in-2", "chain-in-1");
    link("inside.txt", "chain-in-2");
    link("../other", "other-granted");
    link("sub/../../outside/secret.txt", "dotdot-out");
    link("loop", "loop");
    m_grants.grant_dir(path("granted"));
    m_grants.grant_dir(path("other"));
  }

  void link(const std::string& target, const std::string& name) { fs::create_symlink(target, path("granted/" + name)); }
  std::string contents(const std::string& rel) const { return read_file(path(rel)).value_or("<none>"); }

  std::vector<std::string> names_in(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Grants m_grants{std::nullopt};
};

struct LinkCase {
  std::string name;                   // below granted/
  std::optional<std::string> target;  // where it leads when it stays beneath; nothing when refused
};

const std::vector<LinkCase> kFileLinks = {
    {"inside.txt", "granted/inside.txt"},
    {"rel-in", "granted/sub/deep.txt"},
    {"rel-up-in", "granted/inside.txt"},
    {"abs-in", "granted/inside.txt"},
    {"chain-in-1", "granted/inside.txt"},
    {"rel-in-dir/deep.txt", "granted/sub/deep.txt"},
    {"abs-in-dir/deep.txt", "granted/sub/deep.txt"},
    {"rel-out", std::nullopt},
    {"abs-out", std::nullopt},
    {"chain-out-1", std::nullopt},
    {"dotdot-out", std::nullopt},
    {"rel-out-dir/secret.txt", std::nullopt},
    {"etc/passwd", std::nullopt},
    {"etc/hostname", std::nullopt},
    {"other-granted/o.txt", std::nullopt},  // beneath the other grant, not this one
};

TEST_F(Containment, ReadAndStatFollowOnlyLinksThatStayBeneath) {
  for (const LinkCase& c : kFileLinks) {
    SCOPED_TRACE(c.name);
    const std::string p = path("granted/" + c.name);
    const std::string read = show(read_file(m_grants, path_call("qs_read_file", p)));
    const std::string stat = show(stat_path(m_grants, path_call("qs_stat", p)));
    if (c.target) {
      EXPECT_EQ(read, "blob:" + contents(*c.target));
      EXPECT_NE(stat.find("\"size\":" + std::to_string(contents(*c.target).size())), std::string::npos) << stat;
    } else {
      EXPECT_EQ(read, error_text(kNotAllowed));
      EXPECT_EQ(stat, error_text(kNotAllowed));
    }
  }
}

TEST_F(Containment, WritesGoToTheLinksTargetOnlyWhenItStaysBeneath) {
  int round = 0;
  for (const LinkCase& c : kFileLinks) {
    SCOPED_TRACE(c.name);
    const std::string p = path("granted/" + c.name);
    const bool was_link = fs::is_symlink(p);
    const std::string bytes = "saved " + std::to_string(round++);
    const std::string answer = show(write_file(m_grants, write_call(p, bytes)));
    if (c.target) {
      EXPECT_EQ(answer, "null");
      EXPECT_EQ(contents(*c.target), bytes);
      EXPECT_EQ(fs::is_symlink(p), was_link);  // the link stays a link
    } else {
      EXPECT_EQ(answer, error_text(kNotAllowed));
    }
  }
  EXPECT_EQ(contents("outside/secret.txt"), "secret");
  EXPECT_EQ(contents("other/o.txt"), "other");
  EXPECT_EQ(names_in("outside"), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(names_in("other"), std::vector<std::string>{"o.txt"});

  // New files through a link to a folder: inside is fine, outside is not.
  EXPECT_EQ(show(write_file(m_grants, write_call(path("granted/rel-in-dir/new.txt"), "n"))), "null");
  EXPECT_EQ(contents("granted/sub/new.txt"), "n");
  for (const std::string via : {"rel-out-dir", "etc", "other-granted"}) {
    SCOPED_TRACE(via);
    EXPECT_EQ(show(write_file(m_grants, write_call(path("granted/" + via + "/new.txt"), "n"))),
              error_text(kNotAllowed));
  }
  EXPECT_EQ(names_in("outside"), std::vector<std::string>{"secret.txt"});
  EXPECT_FALSE(fs::exists("/etc/new.txt"));
}

TEST_F(Containment, ListingFollowsOnlyFolderLinksThatStayBeneath) {
  const std::string deep_only = R"([{"name":"deep.txt","dir":false}])";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rel-in-dir", deep_only},     {"abs-in-dir", deep_only}, {"sub", deep_only},
      {"rel-out-dir", std::nullopt}, {"etc", std::nullopt},     {"other-granted", std::nullopt},
  };
  for (const auto& [name, listing] : cases) {
    SCOPED_TRACE(name);
    const std::string answer = show(list_dir(m_grants, path_call("qs_list_dir", path("granted/" + name))));
    EXPECT_EQ(answer, listing ? *listing : error_text(kNotAllowed));
  }
}

TEST_F(Containment, TooManyLinksIsAFileSystemError) {
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("granted/loop")))),
            error_text("Too many levels of symbolic links (os error 40)"));
}

TEST_F(Containment, TheComponentWalkFollowsTheSameRules) {
  // The walk serves kernels without openat2; here it can be checked against the kernel's answers.
  const UniqueFd folder(::open(path("granted").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const LinkCase& c : kFileLinks) {
    SCOPED_TRACE(c.name);
    const auto walked = walk_beneath(folder.get(), path("granted"), c.name, O_RDONLY);
    const int err = walked ? 0 : walked.failure().code;
    if (c.target) {
      ASSERT_EQ(err, 0);
      char buf[64] = {};
      ASSERT_GT(::read(walked->get(), buf, sizeof buf - 1), 0);
      EXPECT_EQ(std::string(buf), contents(*c.target));
    } else {
      EXPECT_EQ(err, EXDEV);
    }
  }
  auto walk = [&](const char* below, int flags) {
    const auto walked = walk_beneath(folder.get(), path("granted"), below, flags);
    return walked ? 0 : walked.failure().code;
  };
  EXPECT_EQ(walk("loop", O_RDONLY), ELOOP);
  EXPECT_EQ(walk("missing", O_RDONLY), ENOENT);
  EXPECT_EQ(walk("inside.txt/x", O_RDONLY), ENOTDIR);
  EXPECT_EQ(walk("sub/..", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(walk("sub/../..", O_RDONLY | O_DIRECTORY), EXDEV);
}

TEST_F(Containment, AFileGrantedItselfFollowsItsLinks) {
  // The person picked this path: where it leads is what they chose.
  Grants grants{std::nullopt};
  grants.grant_file(path("granted/abs-out"));
  EXPECT_EQ(show(read_file(grants, path_call("qs_read_file", path("granted/abs-out")))), "blob:secret");
  EXPECT_EQ(show(write_file(grants, write_call(path("granted/abs-out"), "chosen"))), "null");
  EXPECT_EQ(contents("outside/secret.txt"), "chosen");
  EXPECT_TRUE(fs::is_symlink(path("granted/abs-out")));
  // A file granted itself wins over the folder rule.
  m_grants.grant_file(path("granted/rel-out"));
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("granted/rel-out")))), "blob:chosen");
}

TEST_F(Containment, SavingThroughALinkKeepsTheLinkAndWritesItsTarget) {
  write("docs/real.txt", "old");
  fs::create_symlink(path("docs/real.txt"), path("docs/view.txt"));
  fs::create_symlink("view.txt", path("docs/view2.txt"));        // a chain
  fs::create_symlink("not-yet.txt", path("docs/dangling.txt"));  // the target does not exist yet
  Grants grants{std::nullopt};
  for (const char* name : {"docs/view.txt", "docs/view2.txt", "docs/dangling.txt"}) grants.grant_file(path(name));

  EXPECT_EQ(show(write_file(grants, write_call(path("docs/view2.txt"), "new"))), "null");
  EXPECT_EQ(contents("docs/real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(path("docs/view.txt")));
  EXPECT_TRUE(fs::is_symlink(path("docs/view2.txt")));
  EXPECT_EQ(show(write_file(grants, write_call(path("docs/dangling.txt"), "made"))), "null");
  EXPECT_EQ(contents("docs/not-yet.txt"), "made");
  EXPECT_TRUE(fs::is_symlink(path("docs/dangling.txt")));
  EXPECT_EQ(names_in("docs"),
            (std::vector<std::string>{"dangling.txt", "not-yet.txt", "real.txt", "view.txt", "view2.txt"}));
}

// In a sticky folder that everyone may write to, a save follows only the person's own links (or
// the folder owner's), as the kernel does: another user's link there, put in place of a file the
// person once saved, must not make the next save write over whatever it points at.
TEST_F(Containment, SavingFollowsNoOtherUsersLinkInASharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  write("victim.txt", "mine");
  ASSERT_TRUE(fs::create_directory(path("shared")));
  ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
  fs::create_symlink(path("victim.txt"), path("shared/notes.txt"));
  ASSERT_EQ(::lchown(path("shared/notes.txt").c_str(), 65534, 65534), 0);
  fs::create_symlink(path("victim.txt"), path("shared/own.txt"));
  write("granted/planted-target.txt", "kept");
  fs::create_symlink(path("granted/planted-target.txt"), path("granted/planted"));
  ASSERT_EQ(::lchown(path("granted/planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path("granted").c_str(), 01777), 0);
  Grants grants{std::nullopt};
  grants.grant_file(path("shared/notes.txt"));
  grants.grant_file(path("shared/own.txt"));
  grants.grant_dir(path("granted"));

  EXPECT_EQ(show(write_file(grants, write_call(path("shared/notes.txt"), "overwritten"))),
            error_text(page_text(fs_error(EACCES))));
  EXPECT_EQ(show(write_file(grants, write_call(path("granted/planted"), "overwritten"))),
            error_text(page_text(fs_error(EACCES))));
  EXPECT_EQ(contents("victim.txt"), "mine");
  EXPECT_EQ(contents("granted/planted-target.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(path("shared/notes.txt")));
  // The person's own link there is followed as anywhere else.
  EXPECT_EQ(show(write_file(grants, write_call(path("shared/own.txt"), "saved"))), "null");
  EXPECT_EQ(contents("victim.txt"), "saved");
}

TEST_F(Containment, OnlyRegularFilesAreRead) {
  // A FIFO would hold the reading worker until some writer came along: refused at once.
  ASSERT_EQ(::mkfifo(path("granted/pipe").c_str(), 0600), 0);
  const std::string refused = error_text("not a regular file: only files can be read");
  EXPECT_EQ(show(read_file(m_grants, path_call("qs_read_file", path("granted/pipe")))), refused);
  Grants grants{std::nullopt};
  grants.grant_file("/dev/zero");
  EXPECT_EQ(show(read_file(grants, path_call("qs_read_file", "/dev/zero"))), refused);
}

TEST_F(Containment, ASaveRemovesWhatKilledSavesOfTheSameFileLeft) {
  // The process id of a save that was killed: a child that has ended.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = ".doc.txt.qs-" + std::to_string(gone) + "-12345.tmp";
  const std::string running = ".doc.txt.qs-1-777.tmp";  // pid 1 still runs: its save may be under way
  const std::string mine = ".doc.txt.qs-" + std::to_string(getpid()) + "-5.tmp";
  const std::string other_file = ".notes.txt.qs-" + std::to_string(gone) + "-1.tmp";
  const std::string not_ours = ".doc.txt.qs-x-1.tmp";
  for (const std::string& name : {stale, running, mine, other_file, not_ours}) write("granted/" + name, "partial");
  EXPECT_EQ(show(write_file(m_grants, write_call(path("granted/doc.txt"), "saved"))), "null");
  const auto names = names_in("granted");
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  for (const std::string& kept : {running, mine, other_file, not_ours}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  }
  EXPECT_EQ(contents("granted/doc.txt"), "saved");
}

TEST_F(Containment, SwappingAFolderForALinkNeverReachesOutside) {
  // swap/ flips between a real folder and a link to outside/ while reads and writes go on.
  write("granted/swap/f.txt", "inside");
  write("outside/f.txt", "secret");
  fs::create_symlink("../outside", path("granted/swap-link"));
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread swapper([&] {
    const int dir = ::open(path("granted").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop) {
      if (renameat2(dir, "swap", dir, "swap-link", RENAME_EXCHANGE) == 0) ++flips;
    }
    ::close(dir);
  });
  int inside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    const std::string got = show(read_file(m_grants, path_call("qs_read_file", path("granted/swap/f.txt"))));
    ASSERT_NE(got, "blob:secret") << "read outside after " << i << " rounds";
    inside += got == "blob:inside";
    (void)write_file(m_grants, write_call(path("granted/swap/w" + std::to_string(i % 4) + ".txt"), "w"));
  }
  stop = true;
  swapper.join();
  EXPECT_GT(flips.load(), 0);
  EXPECT_GT(inside, 0);
  std::vector<std::string> outside = names_in("outside");
  EXPECT_EQ(outside, (std::vector<std::string>{"f.txt", "secret.txt"}));
  EXPECT_EQ(contents("outside/f.txt"), "secret");
}

}  // namespace
}  // namespace shell
