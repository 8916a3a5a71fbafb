/*
 * Converts window records between JSON and the two structs that WindowStore keeps. The two formats
 * treat damage differently: WindowStateFormat takes what it can and leaves defaults for the rest,
 * while PlacesFormat refuses an incomplete record, which makes parse_records drop the whole file.
 * Both read integers through integer_of, so a number out of range counts as unreadable instead of
 * wrapping.
 */
#include "windows/window_store.h"

#include <limits>

#include "base/paths.h"
#include "base/write_atomic.h"

namespace shell {

namespace window_store_detail {

std::optional<Json> parse_object(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  return std::move(doc->value);
}

}  // namespace window_store_detail

namespace {

// The integer `n` holds, when it is one that `T` can hold: the library would wrap any other
// (4294968296 read as an int is 1000).
template <typename T>
std::optional<T> integer_of(const Json& n) {
  // Must come before the signed case: is_number_integer is true for unsigned numbers too, and one
  // above the int64 range would be read there as negative.
  if (n.is_number_unsigned()) {
    const auto u = n.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (n.is_number_integer()) {
    const auto i = n.get<std::int64_t>();
    // The upper limit is tested for positive values alone, because -5 cast to unsigned is
    // 18446744073709551611 and would look too large. For an unsigned T the lower limit is 0, so -1
    // gives nothing.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::nullopt;
    }
    return static_cast<T>(i);
  }
  // Fractions end up here, and so does 100.0, which JSON holds as floating point.
  return std::nullopt;
}

}  // namespace

std::optional<SavedWindow> WindowStateFormat::parse(const Json& v) {
  SavedWindow s;
  if (!v.is_object()) return s;
  auto num = [&](const char* key, int& out) {
    auto it = v.find(key);
    if (it == v.end()) return false;
    const auto n = integer_of<int>(*it);
    if (n) out = *n;
    return n.has_value();
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it != v.end() && it->is_boolean()) out = it->get<bool>();
  };
  // Width and height count as a pair: if the height is unusable, the width already stored is reset
  // too.
  if (!num("width", s.width) || !num("height", s.height)) s.width = s.height = 0;
  // {"x": 10} leaves x at 10 but has_position false, so x and y mean something only together with
  // the flag.
  s.has_position = num("x", s.x) && num("y", s.y);
  flag("maximized", s.maximized);
  flag("visible", s.visible);
  flag("decorated", s.decorated);
  flag("fullscreen", s.fullscreen);
  if (auto it = v.find("zoom"); it != v.end() && it->is_number()) {
    const double zoom = it->get<double>();
    // A level out of range is dropped, not moved to the nearest limit: 5.0 leaves the zoom at 1.0.
    if (zoom >= kMinZoom && zoom <= kMaxZoom) s.zoom = zoom;
  }
  return s;
}

Json WindowStateFormat::encode(const SavedWindow& s) {
  Json entry = {{"width", s.width}, {"height", s.height}};
  // A window that was never placed (maximized from the start, or on Wayland) has no position to
  // give back: the window manager places it.
  if (s.has_position) {
    entry["x"] = s.x;
    entry["y"] = s.y;
  }
  entry["maximized"] = s.maximized;
  entry["visible"] = s.visible;
  entry["decorated"] = s.decorated;
  entry["fullscreen"] = s.fullscreen;
  // The exact comparison works because 1.0 is the default itself, and parse restores it when the
  // key is absent.
  if (s.zoom != 1.0) entry["zoom"] = s.zoom;
  return entry;
}

std::optional<Place> PlacesFormat::parse(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto x = v.find("x"), y = v.find("y"), w = v.find("w"), h = v.find("h"), m = v.find("maximized");
  if (x == v.end() || y == v.end() || w == v.end() || h == v.end() || m == v.end()) return std::nullopt;
  const auto px = integer_of<std::int32_t>(*x), py = integer_of<std::int32_t>(*y);
  const auto pw = integer_of<std::uint32_t>(*w), ph = integer_of<std::uint32_t>(*h);
  // One bad member refuses the place: a "w" of -1 is enough, as is a "maximized" of 1 instead of
  // true.
  if (!px || !py || !pw || !ph || !m->is_boolean()) return std::nullopt;
  return Place{*px, *py, *pw, *ph, m->get<bool>()};
}

Json PlacesFormat::encode(const Place& p) {
  return {{"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}, {"maximized", p.maximized}};
}

}  // namespace shell
