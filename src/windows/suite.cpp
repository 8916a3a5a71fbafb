#include "windows/suite.h"

#include <limits>

#include "base/fd.h"
#include "base/json.h"

namespace shell {

std::map<std::string, Place> parse_places(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->value.is_object()) return {};
  std::map<std::string, Place> places;
  for (const auto& [id, v] : doc->value.items()) {
    if (!v.is_object()) return {};
    auto x = v.find("x"), y = v.find("y"), w = v.find("w"), h = v.find("h"), m = v.find("maximized");
    if (x == v.end() || y == v.end() || w == v.end() || h == v.end() || m == v.end()) return {};
    auto fits_i32 = [](const Json& n) {
      if (n.is_number_unsigned()) return n.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
      if (n.is_number_integer()) {
        const auto i = n.get<std::int64_t>();
        return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
      }
      return false;
    };
    auto fits_u32 = [](const Json& n) {
      return n.is_number_unsigned() && n.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    };
    if (!fits_i32(*x) || !fits_i32(*y) || !fits_u32(*w) || !fits_u32(*h) || !m->is_boolean()) return {};
    places[id] = Place{x->get<std::int32_t>(), y->get<std::int32_t>(), w->get<std::uint32_t>(),
                       h->get<std::uint32_t>(), m->get<bool>()};
  }
  return places;
}

Suite::Suite(std::string root, bool suite, std::optional<std::string> places_path)
    : m_root(std::move(root)), m_suite(suite), m_places_path(std::move(places_path)) {
  if (!m_places_path) return;
  const auto text = read_file(*m_places_path);
  if (!text) return;
  m_places = parse_places(*text);
}

std::vector<std::string> Suite::take_pending(const std::string& label) {
  std::lock_guard lock(m_pending_mutex);
  auto it = m_pending.find(label);
  if (it == m_pending.end()) return {};
  std::vector<std::string> paths = std::move(it->second);
  m_pending.erase(it);
  return paths;
}

}  // namespace shell
