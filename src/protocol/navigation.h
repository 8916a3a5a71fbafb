#pragma once
// Where pages may go. The application's own addresses open in its windows; any other address goes
// to the desktop's default handler when that is safe (web, mail and telephone addresses), and
// nowhere otherwise. New windows a page opens get labels of their own and a place on screen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"

namespace shell {

// Whether a URL belongs to the application: blob:, data:, about: and the private scheme, and
// http(s) only on the host "tessarin.localhost", in a form every parser reads alike (parse_url).
bool is_own_url(std::string_view url);

// Whether the desktop's default handler may be given this address: web, mail and telephone
// addresses only. Anything else (file:, smb:, another program's own scheme...) would let a page
// open local files, network shares or other programs.
bool may_open_externally(std::string_view url);

// A page's window going to `url`: true when it may; an outside address is handed to `outside`
// instead, when it may be.
bool allow_navigation(std::string_view url, Opener& outside);

// A page opening `url` in a new window: the new window's label, or nothing when the address is
// not the application's own (it is handed to `outside` then, when it may be).
std::optional<std::string> popup_label(std::string_view url, Opener& outside);

// Labels of pages' own pop-up windows: "popup-0", "popup-1"... for the whole run.
std::string next_popup_label();

// Where a new pop-up must go so that a person can reach it: nothing when it already overlaps
// some monitor enough, else a rectangle centred on the reference monitor (the main window's,
// else the primary one; nothing without either).
std::optional<Rect> keep_on_screen(const Rect& popup, const std::vector<Rect>& monitors,
                                   const std::optional<Rect>& main_monitor, const std::optional<Rect>& primary);

}  // namespace shell
