#include "base/json.h"

#include <optional>
#include <unordered_map>

namespace shell {
namespace {

// SAX handler that builds the document and, on the side, records duplicate members (with the
// pointer of their object) and refuses excessive nesting. It appends members to the ordered
// object directly and finds repeated names through a hash index, so a large object is read in
// time linear in its size: the library's own builder looks each member up in the ordered object
// one by one, which made an object of a million members take minutes.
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
    auto& members = static_cast<Json::object_t::Container&>(f.container->get_ref<Json::object_t&>());
    if (const std::optional<std::size_t> earlier = f.find(members, k)) {
      // A repeated member replaces the earlier value, in the earlier place.
      duplicates.emplace_back(f.pointer, k);
      m_slot = &members[*earlier].second;
    } else {
      // Appended without the ordered object's own look-up, which is linear.
      f.add(members, k);
      m_slot = &members.back().second;
    }
    f.key = std::move(k);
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
  struct Frame {
    using Members = Json::object_t::Container;
    // Small objects, the usual case, are searched directly; larger ones get a hash index.
    static constexpr std::size_t kIndexFrom = 16;

    Json* container;
    std::string pointer;
    std::string key;                                     // objects: the member being read
    std::unordered_map<std::string, std::size_t> index;  // objects: where each name stands

    std::optional<std::size_t> find(const Members& members, const std::string& name) const {
      if (members.size() < kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) return i;
        }
        return std::nullopt;
      }
      const auto it = index.find(name);
      return it == index.end() ? std::nullopt : std::optional(it->second);
    }

    void add(Members& members, const std::string& name) {
      members.emplace_back(name, nullptr);
      if (members.size() == kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      } else if (members.size() > kIndexFrom) {
        index.emplace(name, members.size() - 1);
      }
    }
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
                (parent.container->is_object() ? escape_token(parent.key)
                                               : std::to_string(parent.container->size() - 1));
    }
    m_frames.push_back(Frame{place, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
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

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
