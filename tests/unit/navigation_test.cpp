// Where pages may go: the application's own documents and addresses, what goes to the desktop,
// pop-ups' labels and their place on screen.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/build_settings.h"
#include "base/transport.h"
#include "protocol/navigation.h"
#include "protocol/site.h"

namespace shell {
namespace {

const std::string kScheme(build::scheme);

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(OwnDocument, OnlyTheApplicationsOriginAndItsBlobs) {
  const std::string origin = app_origin();
  EXPECT_EQ(origin, kScheme + "://localhost");
  const std::vector<std::pair<std::string, bool>> cases = {
      {origin + "/index.html", true},
      {origin + "/", true},
      {origin, true},
      {origin + "?q", true},
      {origin + "#f", true},
      {"blob:" + origin + "/5b1c2f0e-1111-4b5e-9d6b-0123456789ab", true},
      {kScheme + "://other/index.html", false},
      {kScheme + "://localhost.evil/", false},
      {kScheme + "://localhost:8000/", false},
      {kScheme + "://localhost@evil/", false},
      {"http://" + kScheme + ".localhost:8000/", false},
      {"https://" + kScheme + ".localhost/", false},
      {"blob:http://" + kScheme + ".localhost:8000/5b1c2f0e", false},
      {"blob:blob:" + origin + "/x", false},
      {"data:text/html,<p>hi</p>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, own] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_own_document(uri, origin), own);
  }
  EXPECT_FALSE(is_own_document(origin + "/", ""));
}

// One page's documents in turn, checked by the cache the transport keeps of the last answer: the
// answer follows each change of address, back and forth, also to an address that only looks
// like the last one.
TEST(OwnDocument, TheKeptAnswerFollowsEveryChangeOfAddress) {
  const std::string origin = app_origin();
  OwnDocumentCheck check;
  const std::vector<std::pair<std::string, bool>> documents = {
      {origin + "/index.html", true},
      {origin + "/index.html", true},
      {kScheme + "://localhost.evil/", false},
      {kScheme + "://localhost.evil/", false},
      {origin + "/index.html", true},
      {origin + "/index.html.", true},
      {"about:blank", false},
      {"", false},
      {origin + "/", true},
  };
  for (const auto& [uri, own] : documents) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(check(uri, origin), own);
  }
}

TEST(Opener, OnlyWebMailAndTelephoneAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/", true},
      {"HTTP://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+3212345678", true},
      {"file:///etc/passwd", false},
      {"smb://server/share", false},
      {"sftp://host/x", false},
      {"ssh://host", false},
      {"steam://run/1", false},
      {"vscode://file/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(may_open_externally(uri), allowed);
  }
}

TEST(IsOwnUrl, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"blob:" + kScheme + "://localhost/0c2e", true},
      {"data:text/plain,hi", true},
      {"about:blank", true},
      {kScheme + "://anything/", true},
      {"http://" + kScheme + ".localhost/x", true},
      {"https://" + kScheme + ".localhost:8080/", true},
      {"HTTPS://" + upper(kScheme) + ".LOCALHOST/", true},
      {"http://user:pw@" + kScheme + ".localhost/", true},
      {"https://example.org/", false},
      {"http://" + kScheme + ".localhost.evil.example/", false},
      {"http://user@evil.example/", false},
      {"http://" + kScheme + ".localhost@evil.example/", false},
      {"http://evil.example/#@" + kScheme + ".localhost", false},
      {"http://evil.example?@" + kScheme + ".localhost/", false},
      {"ftp://" + kScheme + ".localhost/", false},
      {"mailto:x@y", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"no scheme", false},
  };
  for (const auto& [url, own] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_own_url(url), own);
  }
}

// In http(s) URLs a backslash ends the authority just like "/" (WebKit parses them so): the host
// of "http://evil.example\@host/" is evil.example, whatever follows the backslash.
TEST(IsOwnUrl, BackslashEndsTheAuthority) {
  EXPECT_FALSE(is_own_url("http://evil.example\\@" + kScheme + ".localhost/"));
  EXPECT_FALSE(is_own_url("https://evil.example\\x@" + kScheme + ".localhost/page"));
}

struct Opened : Opener {
  void open(std::string_view uri) override { opened.emplace_back(uri); }
  Result<> open_checked(std::string_view uri) override {
    open(uri);
    return {};
  }
  std::vector<std::string> opened;
};

// What a page's navigation and window.open do with an address the person asked for: the
// application's own stay in its windows; outside addresses go to the desktop only when they are
// web, mail or telephone ones.
TEST(Navigation, OwnAddressesStayOthersGoToTheDesktopWhenSafe) {
  const std::string own = kScheme + "://localhost/page.html";
  const struct {
    std::string url;
    bool stays;
    bool handed_over;
  } cases[] = {
      {own, true, false},
      {"blob:" + kScheme + "://localhost/5d1c", true, false},
      {"https://example.com/help", false, true},
      {"mailto:someone@example.com", false, true},
      {"file:///etc/passwd", false, false},
      {"smb://server/share", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Opened navigation, popup;
    OutsideOpener navigation_outside(navigation), popup_outside(popup);
    EXPECT_EQ(allow_navigation(c.url, Gesture::Person, navigation_outside), c.stays);
    const std::optional<std::string> label = popup_label(c.url, Gesture::Person, popup_outside);
    EXPECT_EQ(label.has_value(), c.stays);
    if (label) {
      EXPECT_TRUE(label->starts_with("popup-")) << *label;
    }
    const std::vector<std::string> handed = c.handed_over ? std::vector{c.url} : std::vector<std::string>{};
    EXPECT_EQ(navigation.opened, handed);
    EXPECT_EQ(popup.opened, handed);
  }
}

// The person's browser opens for the person only, one address at a time and a few a minute:
// a page alone (a frame's load, a script) opens nothing, and neither does a burst from one click.
TEST(OutsideOpener, OpensForThePersonOneAtATimeAndAFewAMinute) {
  using namespace std::chrono_literals;
  const auto t0 = OutsideOpener::Clock::now();
  const struct {
    std::chrono::milliseconds at;
    Gesture gesture;
    bool opens;
  } steps[] = {
      {0ms, Gesture::PageAlone, false},  // a frame's load, or a script without a click
      {0ms, Gesture::Person, true},      // the person's click
      {300ms, Gesture::Person, false},   // the same click's second window.open
      {1300ms, Gesture::Person, true},   // the next click
      {2600ms, Gesture::Person, true},       {3900ms, Gesture::Person, true},  // four at once
      {5200ms, Gesture::Person, false},                                        // then a few a minute
      {5200ms + 15s, Gesture::Person, true}, {5200ms + 16s, Gesture::PageAlone, false},
  };
  Opened desktop;
  OutsideOpener outside(desktop);
  std::size_t opened = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(outside.open("https://example.com/", step.gesture, t0 + step.at), step.opens);
    if (step.opens) ++opened;
    EXPECT_EQ(desktop.opened.size(), opened);
  }
}

TEST(NextPopupLabel, CountsUp) {
  auto number = [](const std::string& label) {
    EXPECT_EQ(label.rfind("popup-", 0), 0u) << label;
    return std::stoul(label.substr(6));
  };
  const auto first = number(next_popup_label());
  const auto second = number(next_popup_label());
  const auto third = number(next_popup_label());
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, second + 1);
}

TEST(KeepOnScreen, LeavesReachablePopupsAlone) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const Rect main{1920, 0, 1280, 1024};
  const std::vector<Rect> reachable = {
      {100, 100, 800, 600},
      {3000, 900, 800, 600},             // mostly off the second monitor, 200x124 on it
      {1920 - 64, 1080 - 32, 400, 300},  // exactly 64x32 on the first monitor
      {-400 + 64, -300 + 32, 400, 300},  // same at the top left corner
  };
  for (const Rect& popup : reachable) {
    SCOPED_TRACE(testing::Message() << popup.x << "," << popup.y);
    EXPECT_FALSE(keep_on_screen(popup, monitors, main, std::nullopt).has_value());
  }
}

TEST(KeepOnScreen, CentresUnreachablePopupsOnTheReferenceMonitor) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const Rect main{1920, 0, 1280, 1024};
  const Rect primary{0, 0, 1920, 1080};
  struct Case {
    Rect popup;
    std::optional<Rect> main, primary, placed;
  };
  const std::vector<Case> cases = {
      {{5000, 5000, 400, 300}, main, primary, Rect{1920 + 440, 362, 400, 300}},
      {{5000, 5000, 400, 300}, std::nullopt, primary, Rect{760, 390, 400, 300}},
      // Too large for the monitor: clamped to it.
      {{-9000, 0, 3000, 2000}, main, primary, Rect{1920, 0, 1280, 1024}},
      // One pixel short of enough overlap on either axis.
      {{1920 + 1280 - 63, 100, 400, 300}, std::nullopt, primary, Rect{760, 390, 400, 300}},
      {{100, 1080 - 31, 400, 300}, std::nullopt, primary, Rect{760, 390, 400, 300}},
      {{5000, 5000, 400, 300}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.popup.x << "," << c.popup.y);
    const auto placed = keep_on_screen(c.popup, monitors, c.main, c.primary);
    ASSERT_EQ(placed.has_value(), c.placed.has_value());
    if (!placed) continue;
    EXPECT_EQ(placed->x, c.placed->x);
    EXPECT_EQ(placed->y, c.placed->y);
    EXPECT_EQ(placed->width, c.placed->width);
    EXPECT_EQ(placed->height, c.placed->height);
  }
}

}  // namespace
}  // namespace shell
