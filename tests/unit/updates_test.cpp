// Update preferences: whether the build can update itself, updates.json and the automatic setting.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "config/config.h"
#include "temp_dir.h"
#include "updates/updates.h"

namespace shell {
namespace {

using testing_support::TempDir;

TEST(UsableFeed, NeedsAnHttpsEndpointAndAKey) {
  struct Case {
    const char* endpoint;
    const char* pubkey;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"https://updates.example/feed", "KEY", true},
      {"https://x", "KEY", true},                       // 9 bytes
      {"https://", "KEY", true},                        // exactly 8 bytes still counts
      {"https:/", "KEY", false},                        // too short
      {"http://updates.example/feed", "KEY", false},    // not https
      {"HTTPS://updates.example/feed", "KEY", false},   // case matters
      {" https://updates.example/feed", "KEY", false},  // not trimmed
      {"https://updates.example/feed", "", false},
      {"https://updates.example/feed", "   ", false},
      {"https://updates.example/feed", "\t\n\r\v\f", false},
      {"https://updates.example/feed", "\u00a0\u2003\u3000\u2028", false},  // Unicode white space
      {"https://updates.example/feed", "\u200b", true},                     // zero width: not white space
      {"https://updates.example/feed", "  K  ", true},
  };
  for (const Case& c : cases) {
    // Many rows share an endpoint, so the trace names the key as well.
    SCOPED_TRACE(std::string(c.endpoint) + " / " + c.pubkey);
    const auto feed = usable_feed(UpdateConfig{c.endpoint, c.pubkey, true});
    ASSERT_EQ(feed.has_value(), c.usable);
    if (feed) {
      EXPECT_EQ(feed->endpoint, c.endpoint);
      // The row with "  K  " shows that white space only decides whether a key counts as blank; a
      // usable key comes back with its spaces.
      EXPECT_EQ(feed->pubkey, c.pubkey);  // kept untrimmed
      EXPECT_TRUE(feed->automatic);
    }
  }
  // A build with no update configuration at all has no feed either.
  EXPECT_FALSE(usable_feed(std::nullopt).has_value());
}

// Malformed text, a wrong type and a missing member all give the same empty answer instead of an
// error. The array form takes exactly one element, so [true, 1] gives no choice, and a repeated
// "auto" is refused rather than letting the last one win.
TEST(ParsePrefs, AcceptsTheObjectAndArrayFormsAndNothingElse) {
  struct Case {
    const char* text;
    // Empty means that no choice was read, which must stay distinct from false: only then does the
    // build default apply.
    std::optional<bool> automatic;
  };
  const std::vector<Case> cases = {
      {R"({"auto":true})", true},
      {R"({"auto":false})", false},
      {R"( { "other": [1], "auto" : false } )", false},
      {R"({"auto":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([true])", true},
      {R"([false])", false},
      {R"([null])", std::nullopt},
      {R"([true, 1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"auto":true,"auto":false})", std::nullopt},  // named twice
      {R"({"auto":"true"})", std::nullopt},
      {R"({"auto":1})", std::nullopt},
      {R"({"auto":true} x)", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_prefs(c.text).automatic, c.automatic);
  }
}

// The two feeds differ only in their build default, so a different outcome between them comes from
// that flag.
const Feed feed_on{"https://updates.example/feed", "KEY", true};
const Feed feed_off{"https://updates.example/feed", "KEY", false};

class UpdatesTest : public TempDir {};

// A missing feed forces the setting off, otherwise a readable choice in the file wins, otherwise
// the feed's default holds. For example, feed_off with {"auto":true} gives true, while feed_on
// with the broken text "{" falls back to true.
TEST_F(UpdatesTest, TheEffectiveSettingFollowsTheFileThenTheBuildDefault) {
  struct Case {
    std::optional<Feed> feed;
    std::optional<std::string> file;  // updates.json's content; nothing for no file
    bool automatic;
  };
  const std::vector<Case> cases = {
      {feed_on, std::nullopt, true},
      {feed_off, std::nullopt, false},
      {feed_on, R"({"auto":false})", false},
      {feed_off, R"({"auto":true})", true},
      {feed_on, R"({"auto": null})", true},
      {feed_on, "", true},
      {feed_on, "{", true},
      {std::nullopt, R"({"auto":true})", false},  // no feed: always off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // All rows share one path, so a file left by the previous row would otherwise be read by a row
    // that expects none. Removing a file that does not exist is not an error here.
    std::filesystem::remove(path("updates.json"));
    if (c.file) write("updates.json", *c.file);
    Updates updates(c.feed, path("updates.json"));
    EXPECT_EQ(updates.automatic(), c.automatic);
    // "available" follows the feed alone and "auto" the effective setting. The comparison is on
    // text, so member order and spacing count.
    EXPECT_EQ(to_json_text(updates.status()), std::string(R"({"available":)") + (c.feed ? "true" : "false") +
                                                  R"(,"auto":)" + (c.automatic ? "true" : "false") + "}");
  }
}

TEST_F(UpdatesTest, SetAutomaticWritesTheTwoStateFormCreatingFolders) {
  // Neither "deep" nor "deep/er" exists yet, so the first write has to create both levels.
  const std::string file = path("deep/er/updates.json");
  Updates updates(feed_on, file);
  EXPECT_EQ(to_json_text(updates.set_automatic(false)), R"({"available":true,"auto":false})");
  EXPECT_EQ(read_file(file), R"({"auto":false})");
  // The second call replaces an existing file, where the first one created it.
  EXPECT_EQ(to_json_text(updates.set_automatic(true)), R"({"available":true,"auto":true})");
  EXPECT_EQ(read_file(file), R"({"auto":true})");
  // Only the file itself is left: no temporary files beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("deep/er")), {}), 1);
  // A later start reads the choice back.
  EXPECT_TRUE(Updates(feed_off, file).automatic());
}

// The file records true while the status reports false, because a missing feed overrides the
// stored choice without erasing it.
TEST_F(UpdatesTest, WithoutAFeedTheChoiceIsStillWrittenButStaysOff) {
  Updates updates(std::nullopt, path("updates.json"));
  EXPECT_EQ(to_json_text(updates.set_automatic(true)), R"({"available":false,"auto":false})");
  EXPECT_EQ(read_file(path("updates.json")), R"({"auto":true})");
}

TEST_F(UpdatesTest, ReplacingTheFileKeepsItsPermissionBits) {
  write("updates.json", R"({"auto":true})");
  // The mode is set explicitly so that the expected bits do not depend on the umask of the test
  // run.
  ASSERT_EQ(::chmod(path("updates.json").c_str(), 0600), 0);
  Updates updates(feed_on, path("updates.json"));
  (void)updates.set_automatic(false);
  struct stat st {};
  ASSERT_EQ(::stat(path("updates.json").c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Without this check, a write that never took place would also pass the mode comparison.
  EXPECT_EQ(read_file(path("updates.json")), R"({"auto":false})");
}

TEST_F(UpdatesTest, AFailedWriteStillChangesTheSettingForThisRun) {
  // A regular file stands where a directory is needed, so the write fails whatever the user's
  // permissions, even for root.
  write("blocker", "a file where the folder should be");
  // The default is off and no file can be read, so a true setting can only come from the call
  // below.
  Updates updates(feed_off, path("blocker/updates.json"));
  EXPECT_EQ(to_json_text(updates.set_automatic(true)), R"({"available":true,"auto":true})");
  EXPECT_TRUE(updates.automatic());
  Updates no_file(feed_off, std::nullopt);
  EXPECT_EQ(to_json_text(no_file.set_automatic(true)), R"({"available":true,"auto":true})");
}

TEST(UpdatesBusy, OneCheckAtATime) {
  Updates updates(feed_on, std::nullopt);
  EXPECT_TRUE(updates.begin_check());
  EXPECT_FALSE(updates.begin_check());
  // One end_check frees the slot although begin_check was called twice: the refused call claimed
  // nothing.
  updates.end_check();
  EXPECT_TRUE(updates.begin_check());
}

}  // namespace
}  // namespace shell
