#include "base/text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace shell {
namespace {

// The UTF-8 sequence that starts at `i`, checked against the well-formed byte sequences of the
// Unicode standard (table 3-7): its length and whether it is valid. For an invalid one the length
// is that of its maximal subpart (at least 1), which one U+FFFD replaces.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence utf8_sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the lead byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {len, true};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Sequence seq = utf8_sequence(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Sequence seq = utf8_sequence(bytes, i);
    if (seq.valid) out.append(bytes.substr(i, seq.length));
    else out.append("\xEF\xBF\xBD");
    i += seq.length;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The code point of a valid UTF-8 sequence.
char32_t code_point(std::string_view ch) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(ch[k])); };
  switch (ch.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Pictographs that emoji sequences join with U+200D (the family, the profession, the flag
// sequences), and the variation selector and skin tones that may end one part of such a sequence.
bool pictographic(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F;
}

// Characters that show nothing themselves and change how the text around them reads: controls
// (C0 and DEL, C1), the zero-width space, non-joiner and joiner, the direction marks (LRM, RLM,
// ALM), embeddings, overrides and isolates, the word joiner and invisible operators, the
// deprecated format characters, the byte order mark, the interlinear annotation characters and
// the tag characters.
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string displayable_text(std::string_view text, bool keep_lines, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min<std::size_t>(text.size(), 4 * std::min<std::size_t>(max_chars, 1 << 16)));
  std::size_t chars = 0;
  char32_t previous = 0;  // the last character kept
  for (size_t i = 0; i < text.size();) {
    const Sequence seq = utf8_sequence(text, i);
    const std::string_view raw = text.substr(i, seq.length);
    i += seq.length;
    std::string_view ch = seq.valid ? raw : std::string_view("\xEF\xBF\xBD");
    const char32_t c = seq.valid ? code_point(raw) : 0xFFFD;
    if (c == 0x2028 || c == 0x2029) {
      // The line and paragraph separators: a line break where lines are kept.
      if (!keep_lines) continue;
      ch = "\n";
    } else if (c == 0x200D) {
      // The joiner of an emoji sequence (the family, the rainbow flag) stays; every other goes.
      const Sequence next = i < text.size() ? utf8_sequence(text, i) : Sequence{0, false};
      if (!pictographic(previous) || !next.valid || !pictographic(code_point(text.substr(i, next.length)))) continue;
    } else if (invisible(c) && !(keep_lines && (c == '\n' || c == '\t'))) {
      continue;
    }
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";  // U+2026: more followed
      break;
    }
    out += ch;
    ++chars;
    previous = ch == "\n" ? U'\n' : c;
  }
  return out;
}

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fill_marks(std::string_view page, const std::function<std::string(std::string_view key)>& value_of) {
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = page.find("{{", at);
    const std::size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(page.substr(at, open - at));
    out += value_of(page.substr(open + 2, close - open - 2));
    at = close + 2;
  }
  out.append(page.substr(at));
  return out;
}

}  // namespace shell
