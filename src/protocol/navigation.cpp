/*
 * Sorts the addresses pages ask for into those that stay in the application's windows and those
 * offered to the desktop, and names and places the pop-ups that result. A pop-up request goes
 * through the same check as a navigation, and that check passes an outside address on to the
 * opener. The opener keeps the time of its last success, a rate and a told flag between calls, so
 * its answer depends on earlier requests.
 */
#include "protocol/navigation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/build_settings.h"
#include "base/url.h"

namespace shell {
namespace {

// An address as it can be shown on a terminal: control characters replaced, long ones cut.
std::string printable(std::string_view text) {
  std::string out;
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
  // each byte of a UTF-8 letter would become '?'.
  for (char c : text.substr(0, 300)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  if (text.size() > 300) out += "...";
  return out;
}

}  // namespace

bool is_own_url(std::string_view url) {
  const auto scheme = url_scheme(url);
  if (!scheme) return false;
  if (*scheme == "blob" || *scheme == "data" || *scheme == "about" || *scheme == build::scheme) return true;
  if (*scheme != "http" && *scheme != "https") return false;
  const auto parsed = parse_url(url);
  return parsed && parsed->host_is(std::string(build::scheme) + ".localhost");
}

bool may_open_externally(std::string_view url) {
  const auto scheme = url_scheme(url);
  return scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel");
}

void OutsideOpener::refuse(std::string_view url, const char* why, bool every_time) {
  // A refusal with every_time set neither reads nor sets m_told, so it leaves the run of quieter
  // refusals as it was.
  if (m_told && !every_time) return;
  if (!every_time) m_told = true;
  std::fprintf(stderr, "Tessarin desktop shell: not opening %s: %s\n", printable(url).c_str(), why);
}

bool OutsideOpener::open(std::string_view url, Gesture gesture, Clock::time_point now) {
  if (!may_open_externally(url)) {
    refuse(url, "only web, mail and telephone addresses go to the desktop", gesture == Gesture::Person);
    return false;
  }
  if (gesture != Gesture::Person) {
    refuse(url, "the desktop's browser opens only for a click or a key of the person", false);
    return false;
  }
  // A refused address takes no share of the rate: the person's next click still opens.
  if ((m_last && now - *m_last < kApart) || !m_rate.take(now)) {
    refuse(url, "the desktop's browser opens one address at a time and a few a minute", false);
    return false;
  }
  m_last = now;
  m_told = false;
  m_desktop.open(url);
  return true;
}

bool allow_navigation(std::string_view url, Gesture gesture, OutsideOpener& outside) {
  if (is_own_url(url)) return true;
  // The result is dropped because the page must not load the address itself, whether or not the
  // desktop took it.
  outside.open(url, gesture);
  return false;
}

std::optional<std::string> popup_label(std::string_view url, Gesture gesture, OutsideOpener& outside) {
  if (!allow_navigation(url, gesture, outside)) return std::nullopt;
  return next_popup_label();
}

std::string next_popup_label() {
  static std::atomic<std::uint32_t> counter{0};
  return "popup-" + std::to_string(counter.fetch_add(1));
}

std::optional<Rect> keep_on_screen(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& main_monitor, const std::optional<Rect>& primary) {
  if (shows_enough(popup.x, popup.y, popup.width, popup.height, monitors)) return std::nullopt;
  const std::optional<Rect> ref = main_monitor ? main_monitor : primary;
  if (!ref) return std::nullopt;
  Rect placed;
  // Cutting the size to the monitor first keeps the margins below from going negative. On a
  // 1920x1080 monitor at x 1920, y 0, an 800x600 pop-up lands at 2480, 240.
  placed.width = std::min(popup.width, ref->width);
  placed.height = std::min(popup.height, ref->height);
  placed.x = ref->x + (ref->width - placed.width) / 2;
  placed.y = ref->y + (ref->height - placed.height) / 2;
  return placed;
}

}  // namespace shell
