// The base module: byte-level text helpers, strict JSON reading, lexical paths, the rate limit,
// the filling in of translated texts, and the codes of failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/drag_data.h"
#include "base/gerror.h"
#include "base/gobject.h"
#include "base/blob.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/rate_limit.h"
#include "base/result.h"
#include "base/text.h"
#include "base/translate.h"

namespace shell {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string repl(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kReplacement;
  return out;
}

// ---- UTF-8 ----

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

// Only bytes sealed with a share of a budget say they hold one, and a frame of them still does:
// the transport keeps such answers until the page has them, and no others.
TEST(FromGError, SaysWhatFailedWithTheCallsMessage) {
  const GErrorPtr denied(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_ACCES, "Permission denied"));
  const GErrorPtr empty(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, ""));
  struct Case {
    const GError* error;
    const char* what;
    const char* no_error;
    const char* text;
  };
  for (const Case& c : {
           Case{denied.get(), "could not start the new version", "unknown error",
                "could not start the new version: Permission denied"},
           Case{denied.get(), "", "unused", "Permission denied"},
           Case{nullptr, "the bytes could not be taken", "no descriptor",
                "the bytes could not be taken: no descriptor"},
           Case{nullptr, "", "the desktop could not open x:", "the desktop could not open x:"},
           Case{empty.get(), "credential store", "unknown error", "credential store: unknown error"},
       }) {
    const Error e = from_gerror(c.error, c.what, c.no_error);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.kind, ErrorKind::Other);
  }
  EXPECT_EQ(from_gerror(denied.get(), "x", {}, ErrorKind::PermissionDenied).kind, ErrorKind::PermissionDenied);
}

TEST(Blob, HoldsABudgetOnlyWhenSealedWithAShareOfOne) {
  const auto plain = Blob::from_text("plain bytes");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->holds_budget());
  EXPECT_FALSE(plain->framed(2).holds_budget());
  EXPECT_FALSE(Blob().holds_budget());

  auto fd = Blob::memory_file();
  ASSERT_EQ(write(fd.get(), "head+body", 9), 9);
  const Blob held = Blob::seal(std::move(fd), 9, std::make_shared<int>(1));
  EXPECT_TRUE(held.holds_budget());
  EXPECT_TRUE(held.framed(5).holds_budget());
}

TEST(Utf8, ValidityAndLossyConversion) {
  const std::vector<Utf8Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      // A truncated four-byte sequence is one maximal subpart.
      {"a\xF0\x9F\x98"
       "b",
       false, "a" + repl(1) + "b"},
      {"\xF0\x9F", false, repl(1)},
      {"\xE2\x82"
       "A",
       false, repl(1) + "A"},
      // Overlong forms: no prefix can be completed, so every byte stands alone.
      {"\xC0\xAF", false, repl(2)},
      {"\xE0\x80\xAF", false, repl(3)},
      // Surrogates are not scalar values.
      {"\xED\xA0\x80", false, repl(3)},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", false, repl(4)},
      {"\x80", false, repl(1)},
      {"x\xFFy", false, "x" + repl(1) + "y"},
      // The worked example of the Unicode standard's "best practice" for U+FFFD.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + repl(3) + "b" + repl(1) + "c" + repl(2) + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    const std::string lossy = utf8_lossy(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

// ---- percent decoding ----

// What a page writes into a notification reaches the desktop as the same text, without the
// characters that would let it act on a terminal-like reader or read as something else.
// ---- The codes of failures, as pages meet them ----

// The codes the pages' declarations list (TessarinDesktopErrorCode, a union of string literals).
std::set<std::string> declared_codes() {
  std::ifstream file(SHELL_SOURCE_DIR "/resources/tessarin-desktop.d.ts");
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const auto start = all.find("type TessarinDesktopErrorCode =");
  if (start == std::string::npos) return {};
  const std::string declaration = all.substr(start, all.find(';', start) - start);
  std::set<std::string> codes;
  const std::regex member(R"re(\|\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(declaration.begin(), declaration.end(), member); it != std::sregex_iterator();
       ++it) {
    codes.insert((*it)[1]);
  }
  return codes;
}

TEST(ErrorCodes, EveryKindHasACodeThePagesDeclarationsList) {
  const std::set<std::string> declared = declared_codes();
  ASSERT_FALSE(declared.empty()) << "no TessarinDesktopErrorCode in the declarations";
  // Every kind, in the order of the enumeration (values from 0 on); a value past the last kind
  // has no code.
  std::set<std::string> given;
  int kinds = 0;
  for (; !page_code(static_cast<ErrorKind>(kinds)).empty(); ++kinds) {
    const auto kind = static_cast<ErrorKind>(kinds);
    const std::string code(page_code(kind));
    EXPECT_TRUE(declared.count(code)) << "kind " << kinds << " gives " << code << ", which the declarations lack";
    EXPECT_TRUE(given.insert(code).second) << "two kinds give " << code;
    // The text begins with the code, except for a failure without one.
    const std::string text = page_text(fail(kind, "why"));
    EXPECT_EQ(text, kind == ErrorKind::Other ? "why" : code + ": why");
  }
  EXPECT_EQ(given, declared) << "a declared code that no kind gives";
  EXPECT_EQ(page_code(ErrorKind::Other), "error");
  EXPECT_EQ(page_code(ErrorKind::NotAllowed), "not_allowed");
}

TEST(DisplayableText, DropsControlsAndDirectionOverridesAndKeepsTheRest) {
  struct Case {
    std::string in;
    bool keep_lines;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Saved notes.txt", false, "Saved notes.txt"},
      {"bell\a escape\x1b[31m red", false, "bell escape[31m red"},
      {"two\nlines\tand tab", true, "two\nlines\tand tab"},
      {"two\nlines\tand tab", false, "twolinesand tab"},
      {"del\x7f c1\xc2\x85 nbsp\xc2\xa0", false, "del c1 nbsp\xc2\xa0"},
      {"txt.\xe2\x80\xae"
       "exe",
       false, "txt.exe"},                                                     // U+202E
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", false, ""},        // U+202A to U+202D
      {"\xe2\x81\xa6iso\xe2\x81\xa9\xe2\x81\xa7\xe2\x81\xa8", false, "iso"},  // U+2066 to U+2069
      {"\xe2\x80\x8e lrm \xe2\x80\x8f rlm \xd8\x9c alm and \xe2\x80\x94 dash", false,
       " lrm  rlm  alm and \xe2\x80\x94 dash"},  // U+200E, U+200F, U+061C
      {"zero\xe2\x80\x8bwidth\xe2\x80\x8cnon\xe2\x80\x8djoin\xe2\x81\xa0word", false, "zerowidthnonjoinword"},
      {"\xef\xbb\xbf"
       "bom \xef\xbf\xb9"
       "ann\xef\xbf\xba"
       "ot\xef\xbf\xbb",
       false, "bom annot"},                                   // U+FEFF, U+FFF9-B
      {"tag\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", false, "tag"},  // U+E0001, U+E007F
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", false, "lineseppara"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9para", true, "line\nsep\npara"},
      // A family and a rainbow flag keep their joiners; a joiner at either end of one does not.
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", false,
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", false,
       "\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88"},
      {"\xe2\x80\x8d\xf0\x9f\x91\xa8\xe2\x80\x8d a", false, "\xf0\x9f\x91\xa8 a"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 <b>&", false, "caf\xc3\xa9 \xf0\x9f\x98\x80 <b>&"},
      {"bad \xff byte", false, "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayable_text(c.in, c.keep_lines), c.out) << c.in;
}

// A cap counts the characters shown (a removed one takes no share) and says that more followed.
TEST(DisplayableText, KeepsToItsCap) {
  EXPECT_EQ(displayable_text("abcdef", false, 3), "abc\xe2\x80\xa6");
  EXPECT_EQ(displayable_text("abc", false, 3), "abc");
  EXPECT_EQ(displayable_text("abc\xe2\x80\x8b\x01", false, 3), "abc");
  EXPECT_EQ(displayable_text("\xe2\x80\x8b"
                             "a\xc3\xa9\xf0\x9f\x98\x80z",
                             false, 3),
            "a\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa6");
  EXPECT_EQ(displayable_text(std::string(16 << 20, 'x'), true, 4096).size(), 4096u + 3);
}

// A text/uri-list as RFC 2483 writes it, and as senders write it in practice.
TEST(ParseUriList, OneAddressALineWithoutComments) {
  const struct {
    std::string list;
    std::vector<std::string> uris;
  } cases[] = {
      {"file:///a\r\nfile:///b\r\n", {"file:///a", "file:///b"}},
      {"file:///a\r\nfile:///b", {"file:///a", "file:///b"}},
      {"file:///a\nfile:///b\n", {"file:///a", "file:///b"}},
      {"file:///a\rfile:///b", {"file:///a", "file:///b"}},
      {"# dragged from somewhere\r\nfile:///a\r\n  # indented comment\r\n\r\n  file:///b \t\r\n",
       {"file:///a", "file:///b"}},
      {"file:///with%20space#fragment\r\n", {"file:///with%20space#fragment"}},
      {"", {}},
      {"\r\n\r\n# only a comment", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.list), c.uris) << c.list;
}

// The drags that a page wrote in a browser or a program built on a web engine, as against those
// of a file manager or of a browser's own interface. The targets are those the programs offered
// here (WebKitGTK 2.50, Chromium 156, Firefox 153 ESR on X11), in their order.
TEST(WebPageMark, NamesTheEnginesMarkOfPageContent) {
  const struct {
    const char* source;
    std::vector<std::string> targets;
    std::optional<std::string_view> mark;
  } cases[] = {
      {"a file manager", {"text/uri-list"}, std::nullopt},
      {"a file manager's copy", {"text/uri-list", "x-special/gnome-copied-files", "text/plain"}, std::nullopt},
      {"a browser's downloads list",
       {"application/x-moz-file", "text/x-moz-url", "text/uri-list", "text/plain"},
       std::nullopt},
      {"WebKitGTK, a page's setData",
       {"UTF8_STRING", "COMPOUND_TEXT", "TEXT", "STRING", "text/plain;charset=utf-8", "text/plain", "text/html",
        "text/uri-list", "_NETSCAPE_URL", "org.webkitgtk.WebKit.custom-pasteboard-data"},
       "org.webkitgtk.WebKit.custom-pasteboard-data"},
      {"Chromium, a page's setData",
       {"text/x-moz-url", "UTF8_STRING", "STRING", "TEXT", "text/plain", "_NETSCAPE_URL", "chromium/x-renderer-taint",
        "chromium/x-drag-id"},
       "chromium/x-renderer-taint"},
      {"Firefox, a page's setData", {"application/x-moz-custom-clipdata"}, "application/x-moz-custom-clipdata"},
      {"Firefox, a link",
       {"text/x-moz-url", "_NETSCAPE_URL", "text/x-moz-url-data", "text/x-moz-url-desc",
        "application/x-moz-custom-clipdata", "text/_moz_htmlcontext", "text/_moz_htmlinfo", "text/html", "text/plain",
        "text/plain;charset=utf-8", "UTF8_STRING", "STRING"},
       "text/_moz_htmlcontext"},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_page_mark(c.targets), c.mark) << c.source;
}

TEST(MarkupEscape, EscapesWhatMarkupReads) {
  EXPECT_EQ(markup_escape(R"(<b>x</b> & <a href="https://evil.example/">'y'</a>)"),
            "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&quot;https://evil.example/&quot;&gt;&#39;y&#39;&lt;/a&gt;");
  EXPECT_EQ(markup_escape("plain caf\xc3\xa9"), "plain caf\xc3\xa9");
}

// Translations may reorder the values; what fills in is never read as a place holder again.
TEST(FillIn, InOrderNumberedAndLeftAlone) {
  const struct {
    std::string_view text;
    std::string_view want;
  } rows[] = {
      {"Sign in to %s", "Sign in to host"},
      {"%s and %s", "host and 2.0"},
      {"%2$s before %1$s, %1$s again", "2.0 before host, host again"},
      {"%d minutes", "host minutes"},
      {"100%", "100%"},
      {"%x %", "%x %"},
      {"%s %s %s", "host 2.0 %s"},
      {"%3$s", "%3$s"},
  };
  for (const auto& row : rows) EXPECT_EQ(fill_in(row.text, {"host", "2.0"}), row.want) << row.text;
  EXPECT_EQ(fill_in("%s", {"%s%1$s"}), "%s%1$s");
}

// Marks are filled in one pass: a value that holds a mark stays as it is, and so does a "{{" that
// never closes.
TEST(FillMarks, OnePassOverTheMarks) {
  const auto value_of = [](std::string_view key) {
    return key == "A" ? std::string("{{B}}") : "<" + std::string(key) + ">";
  };
  EXPECT_EQ(fill_marks("{{A}} and {{B}}{{}} {{C", value_of), "{{B}} and <B><> {{C");
  EXPECT_EQ(fill_marks("", value_of), "");
  EXPECT_EQ(fill_marks("no marks }}", value_of), "no marks }}");
}

TEST(RateLimit, ABurstThenTheSteadyRate) {
  RateLimit rate(3, 2);
  const auto t0 = RateLimit::Clock::now();
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += rate.take(t0);
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(rate.take(t0 + std::chrono::milliseconds(400)));
  EXPECT_TRUE(rate.take(t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(rate.take(t0 + std::chrono::milliseconds(600)));
  // A long pause fills the bucket up to the burst, no further.
  taken = 0;
  for (int i = 0; i < 10; ++i) taken += rate.take(t0 + std::chrono::hours(1));
  EXPECT_EQ(taken, 3);
}

TEST(PercentDecode, DecodesEscapesAndCopiesEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"plain/path", "plain/path"},  {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},  // "+" is not a space here
      {"%2B%2b", "++"}, {"%E2%82%AC", "\xE2\x82\xAC"}, {"%00", std::string(1, '\0')},
      {"%2541", "%41"},  // decoded once only
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto decoded = percent_decode(in);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, out);
  }
}

TEST(PercentDecode, MalformedEscapeGivesNothing) {
  for (const std::string in : {"%", "abc%", "%4", "a%4", "%zz", "%4g", "%g4", "%%41", "%41%"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_decode(in), std::nullopt);
  }
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AbC-XYZ_09@[`{"), "abc-xyz_09@[`{");
  // Bytes outside ASCII pass untouched (no locale-dependent folding of "É").
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(AsciiUpper, RaisesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_upper("aBc-xyz_09@[`{"), "ABC-XYZ_09@[`{");
  EXPECT_EQ(ascii_upper("\xC3\xA9t\xC3\x89"), "\xC3\xA9T\xC3\x89");
}

// Every hostile form of a Content-Length value; each reader of the header (the control
// endpoint, the HTTP client, the cloud proxy) goes by this one answer.
TEST(ContentLength, OnlyPlainDecimalNumbersThatFitIn64Bits) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"000", 0},
      {"4194304", 4194304},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+42", std::nullopt},
      {"-42", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"-18446744073709551615", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"4 2", std::nullopt},
      {"1 2", std::nullopt},
      {"42,42", std::nullopt},
      {"0x2a", std::nullopt},
      {"42abc", std::nullopt},
      {"4.2", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA4", std::nullopt},  // ARABIC-INDIC DIGIT FOUR
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << "\"" << c.value << "\"";
  EXPECT_EQ(parse_content_length(std::string_view("42\0", 3)), std::nullopt);
}

// ---- JSON ----

TEST(ParseJson, WhitespaceAroundTheDocumentIsAccepted) {
  auto doc = parse_json(" \t\r\n{\"a\": [1, 2]}\n  ");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->value["a"][1], 2);
  EXPECT_TRUE(doc->duplicates.empty());
}

TEST(ParseJson, RefusesMalformedOrTrailingContent) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{} x",
      "{}{}",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "\"\xC0\xAF\"",       // overlong form inside a string
      "\"\xED\xA0\x80\"",   // surrogate inside a string
      "{\"\xFF\":1}",       // invalid UTF-8 in a member name
      "\"a\xF0\x9F\x98\"",  // truncated sequence at the end of a string
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_json(text).ok());
  }
}

struct DuplicateCase {
  std::string text;
  std::string pointer;
  std::string member;
};

TEST(ParseJson, RecordsDuplicatesWithThePointerOfTheirObject) {
  const std::vector<DuplicateCase> cases = {
      {R"({"a":1,"a":2})", "", "a"},
      {R"({"updates":{"endpoint":"x","endpoint":"y"}})", "/updates", "endpoint"},
      {R"([{"k":1,"k":2}])", "/0", "k"},
      // Indices count values that are containers as well as scalars.
      {R"([[],{},1,{"k":1,"k":2}])", "/3", "k"},
      {R"({"a":[0,{"b":{"k":1,"k":2}}]})", "/a/1/b", "k"},
      // Member names are escaped as JSON pointer tokens.
      {R"({"x/y~z":{"k":1,"k":2}})", "/x~1y~0z", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_json(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    ASSERT_EQ(doc->duplicates.size(), 1u);
    EXPECT_EQ(doc->duplicates[0].first, c.pointer);
    EXPECT_EQ(doc->duplicates[0].second, c.member);
    EXPECT_TRUE(doc->has_duplicate(c.pointer, c.member));
  }
}

TEST(ParseJson, DuplicateKeepsTheLastValueAndIsTiedToItsObject) {
  auto doc = parse_json(R"({"a":1,"n":{"a":5},"a":{"deep":true},"m":{"a":6}})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->value["a"], Json::parse(R"({"deep":true})"));
  EXPECT_EQ(doc->value.size(), 3u);
  EXPECT_TRUE(doc->has_duplicate("", "a"));
  // The same name in two different objects is no duplicate.
  EXPECT_FALSE(doc->has_duplicate("/n", "a"));
  EXPECT_FALSE(doc->has_duplicate("/m", "a"));
  EXPECT_EQ(doc->duplicates.size(), 1u);
}

TEST(ParseJson, LargeObjectsKeepOrderAndDuplicates) {
  // Large enough that a member look-up per member would not finish in the test's time.
  constexpr int kMembers = 300000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"again\",\"k20\":{\"k20\":1},\"k20\":[2]}";
  auto doc = parse_json(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const Json& v = doc->value;
  ASSERT_EQ(v.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(std::prev(v.end()).key(), "k" + std::to_string(kMembers - 1));
  EXPECT_EQ(v.find("k123456")->get<int>(), 123456);
  // Repeated members keep the earlier place with the last value, small objects and large alike.
  EXPECT_EQ(std::next(v.begin(), 7).value(), "again");
  EXPECT_EQ(std::next(v.begin(), 20).value(), Json::parse("[2]"));
  EXPECT_TRUE(doc->has_duplicate("", "k7"));
  EXPECT_TRUE(doc->has_duplicate("", "k20"));
  EXPECT_FALSE(doc->has_duplicate("/k20", "k20"));
  EXPECT_EQ(doc->duplicates.size(), 3u);  // k7 once, k20 twice

  // Duplicates among the first members, before the hash index is built, and after.
  auto small = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->value.dump(), R"({"a":3,"b":2})");
}

TEST(ParseJson, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(3), 3).ok());
  EXPECT_FALSE(parse_json(nested(4), 3).ok());
  EXPECT_TRUE(parse_json(R"({"a":{"b":[]}})", 3).ok());
  EXPECT_FALSE(parse_json(R"({"a":{"b":[{}]}})", 3).ok());
  // Siblings do not add up: depth is per branch.
  EXPECT_TRUE(parse_json("[[[]],[[]],[[]]]", 3).ok());

  EXPECT_TRUE(parse_json(nested(256)).ok());
  EXPECT_FALSE(parse_json(nested(257)).ok());
  // Hostile depth is an error, not a stack overflow.
  EXPECT_FALSE(parse_json(nested(10000)).ok());
  EXPECT_FALSE(parse_json(std::string(10000, '[')).ok());
}

// ---- paths ----

TEST(SplitPath, Components) {
  struct Case {
    std::string path;
    bool absolute;
    bool leading_dot;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", false, false, {}},
      {"/", true, false, {}},
      {"//a//b/", true, false, {"a", "b"}},
      {"a/./b/.", false, false, {"a", "b"}},
      {"./a", false, true, {"a"}},
      {".", false, true, {}},
      {"/./a", true, false, {"a"}},
      {"a/../b", false, false, {"a", "..", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PathParts parts = split_path(c.path);
    EXPECT_EQ(parts.absolute, c.absolute);
    EXPECT_EQ(parts.leading_dot, c.leading_dot);
    EXPECT_EQ(std::vector<std::string>(parts.names.begin(), parts.names.end()), c.names);
  }
}

TEST(PathParent, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", std::nullopt}, {"", std::nullopt}, {"//", std::nullopt}, {"app", ""},    {".", ""},          {"./a", "."},
      {"/a", "/"},         {"/a/b", "/a"},     {"/a/b/", "/a"},      {"a/./b", "a"}, {"a//b//c", "a/b"},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_parent(path), parent);
  }
}

TEST(PathFileName, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/b.txt", "b.txt"}, {"b.txt", "b.txt"},  {"/a/b/", "b"},     {"/a/..", std::nullopt},
      {"..", std::nullopt},  {"/", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_file_name(path), name);
  }
}

TEST(PathJoin, Table) {
  struct Case {
    std::string base, rel, joined;
  };
  const std::vector<Case> cases = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},  {"/", "b", "/b"},
      {"", "b", "b"},      {"a", "b/c", "a/b/c"}, {"/a", "/etc/x", "/etc/x"},  // an absolute path replaces the base
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.rel);
    EXPECT_EQ(path_join(c.base, c.rel), c.joined);
  }
}

}  // namespace
}  // namespace shell
