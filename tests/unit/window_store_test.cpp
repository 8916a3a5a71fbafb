// The store of where windows were: the window-state file's records as users' files hold them,
// and the store's reading and writing of a file (the places format: suite_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "temp_dir.h"
#include "windows/window_store.h"

namespace shell {
namespace {

class WindowStoreTest : public testing_support::TempDir {};

// Each member is judged on its own, except that width and height stand or fall together, as do x
// and y. Dropping one pair leaves the other members in use.
TEST(WindowStateFormat, ReadsWhatARecordHoldsAndKeepsDefaultsForTheRest) {
  struct Case {
    const char* record;
    // The rows fill this by position: x, y, width, height, whether there is a position, maximized,
    // visible, decorated, fullscreen. The zoom is left at its default, and {} is a record made of
    // defaults only.
    SavedWindow expected;
  };
  // The large sizes are chosen to look plausible once cut to 32 bits: 4294968296 is 2^32 + 1000
  // and would become 1000, and -4294966696 is -2^32 + 600 and would become 600. The value
  // 2147483648 is one above the largest int, so that row loses its position but keeps its size,
  // while the row with both int limits is accepted.
  const std::vector<Case> cases = {
      {R"({"width":1000,"height":700,"x":-120,"y":90,"maximized":true,"visible":false,"decorated":false,)"
       R"("fullscreen":true})",
       {-120, 90, 1000, 700, true, true, false, false, true}},
      // A size needs both sides.
      {R"({"width":1000,"maximized":true})", {0, 0, 0, 0, false, true, true, true, false}},
      {R"({"height":700})", {}},
      // Members of the wrong type are left out; the rest is used.
      {R"({"width":"1000","height":700,"decorated":0,"visible":false})",
       {0, 0, 0, 0, false, false, false, true, false}},
      // Integers an int cannot hold are no value at all, not a value wrapped into range.
      {R"({"width":4294968296,"height":600,"maximized":true})", {0, 0, 0, 0, false, true, true, true, false}},
      {R"({"width":800,"height":-4294966696})", {}},
      {R"({"width":800,"height":600,"x":2147483648,"y":0})", {0, 0, 800, 600, false, false, true, true, false}},
      {R"({"width":800,"height":600,"x":-2147483648,"y":2147483647})",
       {-2147483648, 2147483647, 800, 600, true, false, true, true, false}},
      // Not an object: a record all the same, with every default.
      {"5", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    const auto records = parse_records<WindowStateFormat>(std::string(R"({"main":)") + c.record + "}");
    // This has to stop the test on failure, since at() below throws for a missing name.
    ASSERT_EQ(records.count("main"), 1u) << c.record;
    EXPECT_EQ(records.at("main"), c.expected) << c.record;
  }
  // A position needs both coordinates, whole numbers.
  for (const char* record : {R"({"x":5,"width":800,"height":600})", R"({"y":5})", R"({"x":1.5,"y":2})"}) {
    const auto records = parse_records<WindowStateFormat>(std::string(R"({"main":)") + record + "}");
    EXPECT_FALSE(records.at("main").has_position) << record;
  }
}

// A zoom out of range is replaced by 1, not moved to the nearest limit: 0.1 does not become 0.3,
// nor 40 become 3.
TEST(WindowStateFormat, KeepsAPageZoomWithinTheLevelsAWindowCanHave) {
  struct Case {
    const char* record;
    double zoom;
  };
  for (const Case& c : std::vector<Case>{{R"({"zoom":1.5})", 1.5},
                                         {R"({"zoom":3})", 3.0},
                                         {R"({"zoom":0.3})", 0.3},
                                         {R"({"zoom":0.1})", 1.0},
                                         {R"({"zoom":40})", 1.0},
                                         {R"({"zoom":"2"})", 1.0},
                                         {R"({"zoom":null})", 1.0}}) {
    const auto records = parse_records<WindowStateFormat>(std::string(R"({"main":)") + c.record + "}");
    EXPECT_EQ(records.at("main").zoom, c.zoom) << c.record;
  }
  // Written only when it is not 1, so that a file of a window never zoomed stays as it was.
  Records<SavedWindow> records;
  // The members not named keep their defaults, so there is no position and the text below has no x
  // or y.
  records["main"] = SavedWindow{.width = 800, .height = 600, .zoom = 1.25};
  const std::string text = records_json<WindowStateFormat>(records);
  EXPECT_EQ(text, R"({"main":{"width":800,"height":600,"maximized":false,"visible":true,"decorated":true,)"
                  R"("fullscreen":false,"zoom":1.25}})");
  EXPECT_EQ(parse_records<WindowStateFormat>(text), records);
}

// The flag decides, not the coordinates: writing 0 and 0 for "main" would turn it into a window
// placed at the corner when read back. Negative coordinates such as -8 are ordinary positions.
TEST(WindowStateFormat, WritesAPositionOnlyForAPlacedWindow) {
  Records<SavedWindow> records;
  records["main"] = SavedWindow{0, 0, 1440, 900, false, true, true, true, false};
  records["other"] = SavedWindow{-8, 30, 800, 600, true, false, false, false, true};
  const std::string text = records_json<WindowStateFormat>(records);
  EXPECT_EQ(
      text,
      R"({"main":{"width":1440,"height":900,"maximized":true,"visible":true,"decorated":true,"fullscreen":false},)"
      R"("other":{"width":800,"height":600,"x":-8,"y":30,"maximized":false,"visible":false,"decorated":false,)"
      R"("fullscreen":true}})");
  // The round trip holds for "main" because its x and y are 0, which is what omitted coordinates
  // read back as.
  EXPECT_EQ(parse_records<WindowStateFormat>(text), records);
}

// The last text contains a complete "main" record, yet the trailing word makes the whole file
// count as unreadable.
TEST_F(WindowStoreTest, AFileThatCannotBeReadGivesNoRecordsAndIsReplacedOnSave) {
  for (const char* text : {"", "{", "[]", R"({"main":{"width":1}} trailing)"}) {
    write("state.json", text);
    WindowStateStore store(path("state.json"));
    EXPECT_FALSE(store.contains("main")) << text;
  }
  // The file still holds the last text of the loop, whose "main" has width 1.
  WindowStateStore store(path("state.json"));
  // No record exists under this name, so the update starts from a default one; that is why the
  // saved height is 0.
  store.update("main", [](SavedWindow& w) { w.width = 640; });
  ASSERT_TRUE(store.save());
  EXPECT_EQ(
      read_file(path("state.json")),
      R"({"main":{"width":640,"height":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
}

TEST_F(WindowStoreTest, SavesIntoAFolderItMakesAndTheNextRunReadsIt) {
  const std::string file = path("config/app/places.json");
  {
    // The inner scope ends this store before the next one opens, so the second can learn of the
    // record only from the file.
    PlacesStore store(file);
    EXPECT_FALSE(store.get("inkwell").has_value());
    store.put("inkwell", Place{-10, 20, 800, 600, true});
    EXPECT_FALSE(std::filesystem::exists(path("config"))) << "put keeps the record in memory only";
    ASSERT_TRUE(store.save());
  }
  PlacesStore next_run(file);
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(next_run.get("inkwell"), (Place{-10, 20, 800, 600, true}));
}

// Having no path is not a failure: save() reports success, and the test's folder stays empty.
TEST_F(WindowStoreTest, WithoutAPathRecordsLastForTheRunOnly) {
  WindowStateStore store(std::nullopt);
  store.put("main", SavedWindow{});
  EXPECT_TRUE(store.contains("main"));
  EXPECT_TRUE(store.save());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 0);
}

}  // namespace
}  // namespace shell
