#pragma once
// What a drag from another program says about itself: its list of addresses, and whether a web
// page wrote it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The addresses of a text/uri-list as RFC 2483 gives it: one a line, lines ended by CRLF (a bare
// LF or CR is taken as well, as senders write both), lines that begin with "#" comments, white
// space around an address not its own, empty lines skipped. The addresses as they are written.
std::vector<std::string> parse_uri_list(std::string_view text);

// The target by which a drag shows that page content of a browser or of a program built on a web
// engine wrote it (its own element, link or selection, or a script in its dragstart), as against
// a drag from a file manager or from a browser's own interface; nothing when it shows none.
// The marks, as WebKitGTK 2.50, Chromium 156 and Firefox 153 write them on X11:
// - WebKitGTK: "org.webkitgtk.WebKit.custom-pasteboard-data", on every drag whose data a page's
//   DataTransfer wrote (it carries the page's origin).
// - Chromium and the programs built on it: "chromium/x-renderer-taint", on every drag that a
//   renderer started (its data is the page's origin).
// - Firefox: "application/x-moz-custom-clipdata" for the types a page's script set, the standard
//   ones among them; "text/_moz_htmlcontext" and "text/_moz_htmlinfo" on the links, images and
//   selections it drags out of a page.
// A browser's own interface (a downloads list, an address bar) marks nothing: "text/x-moz-url"
// goes with its drags as with a page's, so it is no mark.
std::optional<std::string_view> web_page_mark(const std::vector<std::string>& targets);

}  // namespace shell
