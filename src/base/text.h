#pragma once
// Byte-level text helpers shared by the modules: UTF-8 checks, percent decoding, ASCII case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes "%" followed by two hexadecimal digits (either case) into one byte; every other byte,
// "+" included, is copied. A malformed escape gives nothing.
std::optional<std::string> percent_decode(std::string_view text);

// A Content-Length value as HTTP defines it: one or more ASCII digits (leading zeros allowed)
// and nothing else, no sign, no white space, no second number. Nothing for any other form, nor
// for a number past 2^64 - 1. Readers trim the white space around a header's value first.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// A page's text as the desktop should show it (a notification's title or body): valid UTF-8
// (each invalid sequence one U+FFFD) without the characters that show nothing and can make a text
// read as another: controls (C0 but for line breaks and tabs where `keep_lines`, DEL, C1),
// zero-width characters, direction marks, embeddings, overrides and isolates, the byte order
// mark, interlinear annotations and tag characters. U+200D stays between two pictographs, where
// it joins an emoji sequence; the line and paragraph separators become line breaks where lines
// are kept. At most `max_chars` characters, and then U+2026 when more followed; every other
// character kept as it was.
std::string displayable_text(std::string_view text, bool keep_lines, std::size_t max_chars = SIZE_MAX);

// Escapes the five characters markup gives a meaning to (& < > " '), so that text reaches a
// reader of markup (HTML, XML, Pango's) as the same text.
std::string markup_escape(std::string_view text);

// `page` with each "{{key}}" replaced by value_of(key), in one pass: what a value holds is never
// read as a mark. A "{{" without its "}}" stays as it is.
std::string fill_marks(std::string_view page, const std::function<std::string(std::string_view key)>& value_of);

// Writes a JSON string literal (quotes included) for UTF-8 text.
std::string json_quote(std::string_view text);

}  // namespace shell
