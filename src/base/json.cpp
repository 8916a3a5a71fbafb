#include "base/json.h"

#include <algorithm>
#include <functional>

namespace shell {
namespace {

// SAX handler that builds the document and, on the side, records duplicate members (with the
// pointer of their object) and refuses excessive nesting. The library's own builder looks each
// member up in the ordered object one by one, so an object of a million members took minutes.
// Here an object's members are gathered in a plain vector; in a large object repeated names are
// found once it is complete, by sorting the names' hashes, and the members then move into the
// ordered object: time grows with n log n of the members, memory linearly.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(Json& root, std::size_t max_depth) : m_root(root), m_max_depth(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = m_frames.back();
    // Small objects, the usual case, are searched as they are read: a repeated member replaces
    // the earlier value, in the earlier place. Larger ones are settled when they end.
    if (f.members.size() < kSearchBelow) {
      for (std::size_t i = 0; i < f.members.size(); ++i) {
        if (f.members[i].first == k) {
          duplicates.emplace_back(f.pointer, k);
          f.current = i;
          m_slot = &f.members[i].second;
          return true;
        }
      }
    }
    f.members.emplace_back(std::move(k), nullptr);
    f.current = f.members.size() - 1;
    m_slot = &f.members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

  std::vector<std::pair<std::string, std::string>> duplicates;
  std::string error;
  bool too_deep = false;

 private:
  using Member = std::pair<std::string, Json>;  // movable, unlike the ordered object's entries
  static constexpr std::size_t kSearchBelow = 16;

  struct Frame {
    Json* container;
    std::string pointer;
    std::vector<Member> members;  // objects: the members read so far
    std::size_t current = 0;      // objects: the member being read
  };

  static std::string escape_token(const std::string& t) {
    std::string out;
    for (char c : t) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  // Where the next value goes: the root, the next element of an array, or the member whose
  // name was just read. The place stays valid while the value is built, since its container
  // takes nothing else until then.
  Json* slot() {
    if (m_frames.empty()) return &m_root;
    Frame& f = m_frames.back();
    if (f.container->is_object()) return m_slot;
    auto& elements = f.container->get_ref<Json::array_t&>();
    elements.emplace_back();
    return &elements.back();
  }

  bool put(Json value) {
    *slot() = std::move(value);
    return true;
  }

  bool open(bool object) {
    if (m_frames.size() >= m_max_depth) {
      too_deep = true;
      return false;
    }
    Json* place = slot();
    *place = object ? Json::object() : Json::array();
    std::string pointer;
    if (!m_frames.empty()) {
      const Frame& parent = m_frames.back();
      pointer = parent.pointer + "/" +
                (parent.container->is_object() ? escape_token(parent.members[parent.current].first)
                                               : std::to_string(parent.container->size() - 1));
    }
    m_frames.push_back(Frame{place, std::move(pointer), {}, 0});
    return true;
  }

  // In an object too large to search while reading: the first place of each repeated name gets
  // its last value, and the later places are dropped.
  std::vector<bool> settle_repeats(Frame& f) {
    std::vector<Member>& m = f.members;
    std::vector<bool> dropped(m.size());
    if (m.size() <= kSearchBelow) return dropped;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (hash of the name, position)
    order.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) order.emplace_back(std::hash<std::string>()(m[i].first), i);
    std::sort(order.begin(), order.end());
    for (std::size_t a = 0; a < order.size();) {
      std::size_t b = a + 1;
      while (b < order.size() && order[b].first == order[a].first) ++b;
      // Equal hashes: positions ascending; equal names among them are repeats.
      for (std::size_t x = a; x + 1 < b; ++x) {
        const std::size_t first = order[x].second;
        if (dropped[first]) continue;
        std::size_t last = first;
        for (std::size_t y = x + 1; y < b; ++y) {
          const std::size_t later = order[y].second;
          if (dropped[later] || m[later].first != m[first].first) continue;
          dropped[later] = true;
          duplicates.emplace_back(f.pointer, m[first].first);
          last = later;
        }
        if (last != first) m[first].second = std::move(m[last].second);
      }
      a = b;
    }
    return dropped;
  }

  bool close() {
    Frame& f = m_frames.back();
    if (f.container->is_object()) {
      const std::vector<bool> dropped = settle_repeats(f);
      auto& members = static_cast<Json::object_t::Container&>(f.container->get_ref<Json::object_t&>());
      members.reserve(f.members.size());
      for (std::size_t i = 0; i < f.members.size(); ++i) {
        if (!dropped[i]) members.emplace_back(std::move(f.members[i].first), std::move(f.members[i].second));
      }
    }
    m_frames.pop_back();
    return true;
  }

  Json& m_root;
  std::size_t m_max_depth;
  std::vector<Frame> m_frames;
  Json* m_slot = nullptr;
};

}  // namespace

bool JsonDocument::has_duplicate(std::string_view object_pointer, std::string_view member) const {
  for (const auto& [pointer, name] : duplicates) {
    if (pointer == object_pointer && name == member) return true;
  }
  return false;
}

Result<JsonDocument> parse_json(std::string_view text, std::size_t max_depth) {
  JsonDocument doc;
  StrictSax sax(doc.value, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (sax.too_deep) return fail("JSON nested too deeply");
  if (!ok) return fail(sax.error.empty() ? "invalid JSON" : sax.error);
  doc.duplicates = std::move(sax.duplicates);
  return doc;
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + to_json_text(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace shell
