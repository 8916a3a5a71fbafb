#include "base/json.h"

#include <set>

namespace shell {
namespace {

// SAX handler that builds the document like nlohmann's own DOM parser, and on the side records
// duplicate members (with the pointer of their object) and refuses excessive nesting.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(Json& root, std::size_t max_depth) : m_dom(root, false), m_max_depth(max_depth) {}

  bool null() { return value_done(), m_dom.null(); }
  bool boolean(bool v) { return value_done(), m_dom.boolean(v); }
  bool number_integer(number_integer_t v) { return value_done(), m_dom.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value_done(), m_dom.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return value_done(), m_dom.number_float(v, s); }
  bool string(string_t& v) { return value_done(), m_dom.string(v); }
  bool binary(binary_t& v) { return value_done(), m_dom.binary(v); }

  bool start_object(std::size_t n) { return open(true) && m_dom.start_object(n); }
  bool start_array(std::size_t n) { return open(false) && m_dom.start_array(n); }
  bool end_object() { return close(), m_dom.end_object(); }
  bool end_array() { return close(), m_dom.end_array(); }

  bool key(string_t& k) {
    Frame& f = m_frames.back();
    f.key = k;
    if (!f.keys.insert(k).second) duplicates.emplace_back(f.pointer, k);
    return m_dom.key(k);  // a repeated member replaces the earlier value, in the earlier place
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
    bool object;
    std::string pointer;
    std::string key;
    std::size_t index = 0;
    std::set<std::string> keys;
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

  bool open(bool object) {
    if (m_frames.size() >= m_max_depth) {
      too_deep = true;
      return false;
    }
    std::string pointer;
    if (!m_frames.empty()) {
      const Frame& parent = m_frames.back();
      pointer = parent.pointer + "/" +
                (parent.object ? escape_token(parent.key) : std::to_string(parent.index));
    }
    m_frames.push_back(Frame{object, std::move(pointer)});
    return true;
  }

  void close() {
    m_frames.pop_back();
    value_done();
  }

  void value_done() {
    if (!m_frames.empty() && !m_frames.back().object) ++m_frames.back().index;
  }

  nlohmann::detail::json_sax_dom_parser<Json> m_dom;
  std::size_t m_max_depth;
  std::vector<Frame> m_frames;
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
