#pragma once
// Where pages may go. The application's own addresses open in its windows; any other address goes
// to the desktop's default handler when that is safe (web, mail and telephone addresses), and
// nowhere otherwise. New windows a page opens get labels of their own and a place on screen.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"
#include "base/rate_limit.h"

namespace shell {

// Whether a URL belongs to the application: blob:, data:, about: and the private scheme, and
// http(s) only on the host "tessarin.localhost", in a form every parser reads alike (parse_url).
bool is_own_url(std::string_view url);

// Whether the desktop's default handler may be given this address: web, mail and telephone
// addresses only. Anything else (file:, smb:, another program's own scheme...) would let a page
// open local files, network shares or other programs.
bool may_open_externally(std::string_view url);

// The desktop's default handler as pages reach it. It opens for the person only, one address at
// a time (a second apart at least) and a few a minute (four at once, then one each 15 s): a page
// cannot start the person's browser by itself, nor many times from one click. What it refuses is
// said on standard error in one line for each run of refusals (an address the desktop must never
// get, asked for by the person, in one line each).
class OutsideOpener {
 public:
  using Clock = RateLimit::Clock;
  static constexpr std::chrono::milliseconds kApart{1000};
  static constexpr double kBurst = 4, kPerSecond = 1.0 / 15;

  explicit OutsideOpener(Opener& desktop) : m_desktop(desktop) {}
  // Whether `url` went to the desktop.
  bool open(std::string_view url, Gesture gesture, Clock::time_point now = Clock::now());

 private:
  void refuse(std::string_view url, const char* why, bool every_time);

  Opener& m_desktop;
  RateLimit m_rate{kBurst, kPerSecond};
  std::optional<Clock::time_point> m_last;
  bool m_told = false;  // of the refusals since the last address that went through
};

// A page's window (or a frame in it) going to `url`: true when it may; an outside address is
// handed to `outside` instead, which opens it when it may.
bool allow_navigation(std::string_view url, Gesture gesture, OutsideOpener& outside);

// A page opening `url` in a new window: the new window's label, or nothing when the address is
// not the application's own (it is handed to `outside` then).
std::optional<std::string> popup_label(std::string_view url, Gesture gesture, OutsideOpener& outside);

// Labels of pages' own pop-up windows: "popup-0", "popup-1"... for the whole run.
std::string next_popup_label();

// Where a new pop-up must go so that a person can reach it: nothing when it already overlaps
// some monitor enough, else a rectangle centred on the reference monitor (the main window's,
// else the primary one; nothing without either).
std::optional<Rect> keep_on_screen(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& main_monitor, const std::optional<Rect>& primary);

}  // namespace shell
