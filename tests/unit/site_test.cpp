// The private scheme's content, the application's URLs and pop-up placement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/transport.h"
#include "config/config.h"
#include "protocol/navigation.h"
#include "protocol/site.h"
#include "temp_dir.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

// Checks how a Site turns request paths and header fields into files, statuses, headers and bytes,
// and how application URLs are formed. The fixture tests write small files into a temporary root,
// build a Site over it and hold the results of resolve(), respond() and open() against literal
// expectations. The free functions content_type_for, choose_range and app_url are driven by tables
// and need no files. A body may arrive inline or as an open file, so the tests that can meet both
// read whichever is there before comparing.
const std::string kScheme(build::scheme);

// An application root with a handful of files, removed afterwards.
class SiteTest : public testing_support::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    write("index.html", "<p>home</p>");
    write("docs/index.html", "<p>docs</p>");
    write("A.txt", "letter A");
    write("Read.ME", "read me");
    write("PAGE.HTML", "<p>page</p>");
    // The length 6 is given because the text holds a NUL: built from the bare literal, the string
    // would stop after the four letters of wOF2. The Content-Length of 6 expected later counts the
    // NUL and the byte after it.
    write("font.woff2", std::string("wOF2\0\x01", 6));
    write(".htaccess", "deny");
    write("a/b", "bee");
    fs::create_directories(path("empty"));
  }
  void TearDown() override {
    // Only UnreadableFileIsAServerError creates locked.txt, so in the other tests this call finds
    // nothing. The overload taking an error_code turns that into an ignored value where the other
    // overload would throw out of the teardown.
    std::error_code ec;
    fs::permissions(path("locked.txt"), fs::perms::owner_all, ec);
    TempDir::TearDown();
  }
};

TEST_F(SiteTest, ResolveMapsRequestPathsToFiles) {
  const Site site(m_dir, {});
  // Escapes are decoded before a segment is judged: /%61/%62 finds a/b, while %2e%2e, %5C and %3A
  // are refused just like the plain "..", backslash and colon. A ".." is refused and not worked
  // out, so /a/../a/b fails although it would end inside the root. Empty segments drop out, and so
  // does a "." after the first segment, but /./index.html is refused. A directory stands for its
  // index.html, with or without the final slash.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/docs/", "docs/index.html"},
      {"/docs", "docs/index.html"},
      {"/a/b", "a/b"},
      {"/a/./b", "a/b"},
      {"//a//b", "a/b"},
      {"/%41.txt", "A.txt"},
      {"/%61/%62", "a/b"},
      {"/A.TXT", std::nullopt},  // names are case-sensitive
      {"/missing.html", std::nullopt},
      {"/a/b/", std::nullopt},  // a file is no directory
      // Leaving the root, or spellings that could, are refused.
      {"/../x", std::nullopt},
      {"/a/../a/b", std::nullopt},
      {"/a/%2e%2e/a/b", std::nullopt},
      {"/a/%2E%2E/a/b", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/c:/index.html", std::nullopt},
      {"/index.html%3A", std::nullopt},
      {"/index.html%00", std::nullopt},
      {"/index.html%00.png", std::nullopt},
      // Malformed escapes and bytes that are no UTF-8.
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%ff", std::nullopt},
      {"/A.txt%", std::nullopt},
      // A directory without a page.
      {"/empty/", std::nullopt},
      {"/empty", std::nullopt},
  };
  for (const auto& [request, rel] : cases) {
    SCOPED_TRACE(request);
    const auto resolved = site.resolve(request);
    if (!rel) {
      EXPECT_EQ(resolved, std::nullopt);
      continue;
    }
    // The assertion ends the test before an empty optional is dereferenced. The comparison after
    // it asks whether both paths name the same file on disk, so the spelling of the path that
    // resolve returns may differ from the one built here.
    ASSERT_TRUE(resolved.has_value());
    EXPECT_TRUE(fs::equivalent(*resolved, path(*rel))) << *resolved;
  }
}

TEST(ContentType, ByExtension) {
  // Only the last extension counts, in either case: app.js.map is JSON because of .map, and
  // page.html.bak falls back to application/octet-stream despite the .html inside it. The same
  // fallback serves names without an extension, with nothing after the dot, or with only a leading
  // dot. The text types and application/json carry a charset; the XML and JSON based types such as
  // image/svg+xml and model/gltf+json do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTML", "text/html; charset=utf-8"},
      {"old.htm", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"lib.cjs", "text/javascript; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"A.txt", "text/plain; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"code.wasm", "application/wasm"},
      {"font.woff2", "font/woff2"},
      {"tone.WAV", "audio/wav"},
      {"clip.webm", "video/webm"},
      {"photo.avif", "image/avif"},
      {"moving.APNG", "image/apng"},
      {"old.bmp", "image/bmp"},
      {"table.csv", "text/csv; charset=utf-8"},
      {"captions.vtt", "text/vtt; charset=utf-8"},
      {"app.webmanifest", "application/manifest+json"},
      {"page.xhtml", "application/xhtml+xml"},
      {"scene.gltf", "model/gltf+json"},
      {"scene.glb", "model/gltf-binary"},
      {"texture.ktx2", "image/ktx2"},
      {"cmap.bcmap", "application/octet-stream"},
      {"Read.ME", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"page.html.bak", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(content_type_for(name), type);
  }
}

// Configured headers as shell.json gives them: sorted by name.
HeaderList configured_headers() {
  // The text names X-Zeta first, yet the tests expect Content-Security-Policy before it, so the
  // order is not that of the text. A parse failure yields an empty list;
  // ServesFilesWithConfiguredHeadersFirst notices that because it spells both headers out, whereas
  // MissingFileIsNotFound builds its expectation from this very function and would not.
  auto config = parse_shell_config(R"({"headers": {"X-Zeta": "z", "Content-Security-Policy": "default-src 'self'"}})");
  return config ? config->headers : HeaderList{};
}

TEST_F(SiteTest, ServesFilesWithConfiguredHeadersFirst) {
  const Site site(m_dir, configured_headers());
  // The lists are compared element by element, so the order is part of the expectation: the
  // configured headers, then the ones the site adds itself. A new header in a served file's
  // response has to be entered here at its place.
  const HeaderList expected = {
      {"Content-Security-Policy", "default-src 'self'"},
      {"X-Zeta", "z"},
      {"Content-Type", "font/woff2"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", "6"},
  };
  // The request names only method and path; the range and If-Range fields stay empty, which asks
  // for the whole file.
  const SchemeResponse get = site.respond({"GET", "/font.woff2"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers, expected);
  EXPECT_EQ(get.body, std::string("wOF2\0\x01", 6));

  // HEAD says the size GET would have.
  const SchemeResponse head = site.respond({"HEAD", "/font.woff2"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, expected);
  EXPECT_EQ(head.body, "");
}

TEST_F(SiteTest, DirectoryPageIsServedAsHtml) {
  // The request path has no extension, so the expected type can only come from the index.html it
  // resolved to. With no configured headers given, Content-Type is the first entry of the list.
  const SchemeResponse r = Site(m_dir, {}).respond({"GET", "/docs"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>docs</p>");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Content-Type", "text/html; charset=utf-8")));
}

TEST_F(SiteTest, MissingFileIsNotFound) {
  const Site site(m_dir, configured_headers());
  // The 404 answer keeps the configured headers but adds just two of its own, without the nosniff,
  // caching and range headers of a served file. The length 9 is that of "Not found". An absent
  // file, a path that leaves the root and a directory without a page are answered alike, so the
  // client cannot tell them apart.
  HeaderList expected = configured_headers();
  expected.emplace_back("Content-Type", "text/plain; charset=utf-8");
  expected.emplace_back("Content-Length", "9");
  for (const std::string path : {"/missing.txt", "/../index.html", "/empty/"}) {
    SCOPED_TRACE(path);
    const SchemeResponse r = site.respond({"GET", path});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body, "Not found");
  }
}

TEST_F(SiteTest, AccountPageIsBuiltIn) {
  const Site site(m_dir, {});
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // Unlike a file from disk, the built-in page keeps its body in the answer to HEAD, which is
    // why one set of expectations serves both methods. The length is taken from the body itself,
    // since the text of the page may change.
    const SchemeResponse r = site.respond({method, "/.shell/account.html"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/html; charset=utf-8"},
                                     {"Content-Length", std::to_string(r.body.size())}}));
    EXPECT_FALSE(r.body.empty());
  }
  // Only the exact path is the built-in page; other spellings are looked up on disk.
  EXPECT_EQ(site.respond({"GET", "/.shell/account%2Ehtml"}).status, 404);
  // The write has to follow the 404 check before it, which relies on nothing being on disk. The
  // same Site then finds the new file, so lookups happen per request and not once at construction.
  // The encoded spelling gets the file, the exact one still gets the built-in page.
  write(".shell/account.html", "on disk");
  const SchemeResponse encoded = site.respond({"GET", "/.shell/account%2Ehtml"});
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, "on disk");
  EXPECT_NE(site.respond({"GET", "/.shell/account.html"}).body, "on disk");
}

// Without a catalogue for the person's language the page is the English one, every text filled in.
TEST_F(SiteTest, AccountPageWithoutACatalogueIsEnglish) {
  const std::string page = Site(m_dir, {}).respond({"GET", "/.shell/account.html"}).body;
  const std::string host(build::service_host);
  // A placeholder left unfilled would show up as a pair of opening braces anywhere in the page.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Sign in to " + host + "</title>"), std::string::npos);
  EXPECT_NE(page.find("data-act=\"open\">Open " + host + "/device</button>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"muted\">Only approve a code shown here, in your own app. <span data-left>"),
            std::string::npos);
  // The script's own texts stand in a JSON element that nothing in them can end early.
  const auto from = page.find("<script type=\"application/json\" id=\"texts\">");
  ASSERT_NE(from, std::string::npos);
  // The JSON begins after the bracket that closes the opening tag and is cut at the next closing
  // script tag. Were that tag to occur inside one of the texts, the cut would come too early and
  // parse would throw, failing the test.
  const auto start = page.find('>', from) + 1;
  const auto texts = nlohmann::json::parse(page.substr(start, page.find("</script>", start) - start));
  // Entry n holds the wording for n + 1 minutes: index 0 is the singular for one minute, index 1
  // the plural for two, and index 59 serves sixty. The number itself is still the %d in each text
  // checked here.
  EXPECT_EQ(texts["minutes"].size(), 60u);
  EXPECT_EQ(texts["minutes"][0], "The code works for %d more minute.");
  EXPECT_EQ(texts["minutes"][1], "The code works for %d more minutes.");
  EXPECT_EQ(texts["outside"], "This window works only inside the Tessarin desktop app.");
}

// What the media player may open is what the scheme serves, by the same resolution: the same
// file for what it serves, its status for what it refuses.
TEST_F(SiteTest, OpenForMediaGivesWhatTheSchemeServes) {
  write("media/clip.webm", std::string(100'000, 'v'));
  const Site site(m_dir, {});
  for (const std::string path : {"/media/clip.webm", "/media/%63lip.webm", "//media//clip.webm", "/docs", "/", "/A.txt",
                                 "/missing.webm", "/../index.html", "/media/%2e%2e/index.html", "/%zz", "/%ff", "/a\\b",
                                 "/c:/index.html", "/index.html%00", "/empty/"}) {
    SCOPED_TRACE(path);
    // respond() is the yardstick: each path is asked of both functions, so the table needs no
    // expected statuses, and a change in how paths resolve must reach both to pass. Refused paths
    // must also come without an open file.
    const SchemeResponse served = site.respond({"GET", path});
    const MediaFile opened = site.open(path);
    EXPECT_EQ(opened.status, served.status);
    if (served.status != 200) {
      EXPECT_FALSE(opened.file);
      continue;
    }
    ASSERT_TRUE(opened.file);
    // The whole file is handed over, so the length equals the size in the stamp taken of it. The
    // comparison of contents after it works whether the scheme answered inline or with a file of
    // its own.
    EXPECT_EQ(opened.file->stamp.size, opened.file->length);
    const std::string body = served.file ? *read_all(served.file->fd.get()) : served.body;
    EXPECT_EQ(read_all(opened.file->fd.get()), body);
  }
  // The built-in page is no media file.
  EXPECT_EQ(site.open("/.shell/account.html").status, 404);
}

TEST_F(SiteTest, UnreadableFileIsAServerError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  // The file has to be written before its permissions are taken away, since a process without
  // root's rights could not open it for writing afterwards.
  write("locked.txt", "secret");
  fs::permissions(path("locked.txt"), fs::perms::none);
  // The file exists and its path resolves, so the failure to open it is a 500 and not a 404. With
  // no body there is nothing to type, hence no Content-Type.
  const SchemeResponse r = Site(m_dir, configured_headers()).respond({"GET", "/locked.txt"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Type");
}

TEST_F(SiteTest, ReadFailureIsAServerError) {
  // Opening succeeds but reading fails: the process's own memory at address 0 is unmapped.
  std::error_code ec;
  fs::create_symlink("/proc/self/mem", path("mem.bin"), ec);
  if (ec) GTEST_SKIP() << "no /proc: " << ec.message();
  // Expecting 500 where a refused path would give 404 also shows that the link is followed to a
  // target outside the root. The failure comes after the open succeeded, and the answer must still
  // be free of a body and of a type, as if nothing had been started.
  const SchemeResponse r = Site(m_dir, configured_headers()).respond({"GET", "/mem.bin"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Type");
}

TEST(RangeHeader, ChoosesOneRangeOrTheWhole) {
  using K = RangeChoice::Kind;
  // A default-constructed choice is the answer for the whole file. Its first and length are
  // compared too, so a header that is ignored must not leave half-parsed numbers behind.
  const RangeChoice whole{};
  const RangeChoice unsatisfiable{K::Unsatisfiable, 0, 0};
  // A part is kept as first byte and length while the header gives both ends inclusively:
  // bytes=0-99 becomes 0 and 100. Of 1000 bytes, 990-5000 is clipped to 990-999, a length of 10,
  // and the suffix -10 starts at 1000 - 10 = 990. A number too large for the integer type is no
  // syntax error: as an end it is clipped to the file, as a start it lies past the end. One
  // malformed element spoils the list, so 0-1,5-1 gives the whole file.
  const std::vector<std::tuple<std::string, std::uint64_t, RangeChoice>> cases = {
      {"bytes=0-99", 1000, {K::Part, 0, 100}},
      {"bytes=0-", 1000, {K::Part, 0, 1000}},
      {"bytes=500-", 1000, {K::Part, 500, 500}},
      {"bytes=999-999", 1000, {K::Part, 999, 1}},
      {"bytes=990-5000", 1000, {K::Part, 990, 10}},  // the end is clipped to the file
      {"bytes=-10", 1000, {K::Part, 990, 10}},
      {"bytes=-5000", 1000, {K::Part, 0, 1000}},
      {"BYTES=1-2", 1000, {K::Part, 1, 2}},  // the unit is case-insensitive
      {"bytes= 1-2 ", 1000, {K::Part, 1, 2}},
      {"bytes=1-2,", 1000, {K::Part, 1, 2}},  // empty list elements are ignored
      {"bytes=0-99999999999999999999999", 1000, {K::Part, 0, 1000}},
      // Past the end, or nothing asked for.
      {"bytes=1000-", 1000, unsatisfiable},
      {"bytes=1000-2000", 1000, unsatisfiable},
      {"bytes=99999999999999999999999-", 1000, unsatisfiable},
      {"bytes=-0", 1000, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, whole},  // the last bytes of an empty file: the empty whole
      // Malformed or reversed: ignored, the whole file is the answer.
      {"bytes=5-1", 1000, whole},
      {"bytes=", 1000, whole},
      {"bytes=,", 1000, whole},
      {"bytes=-", 1000, whole},
      {"bytes=a-b", 1000, whole},
      {"bytes=1-2x", 1000, whole},
      {"bytes=+1-2", 1000, whole},
      {"bytes=1--2", 1000, whole},
      {"bytes=0x10-", 1000, whole},
      {"bytes 0-1", 1000, whole},
      {"bytes =0-1", 1000, whole},
      {"items=0-1", 1000, whole},
      {"0-1", 1000, whole},
      {"", 1000, whole},
      {"bytes=0-1,5-1", 1000, whole},
      // Several ranges: answered with the whole file rather than a multipart body.
      {"bytes=0-1,5-6", 1000, whole},
      {"bytes=0-1, 2000-3000", 1000, whole},
  };
  for (const auto& [header, size, expected] : cases) {
    SCOPED_TRACE(header + " of " + std::to_string(size));
    const RangeChoice got = choose_range(header, size);
    // The kinds are compared as integers so that a failure prints plain numbers.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(expected.kind));
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.length, expected.length);
  }
}

// The bytes a response carries, inline or from its open file.
std::string body_of(const SchemeResponse& r) {
  // A response has one carrier: when a file is present the inline body must be empty. pread takes
  // the offset as an argument and leaves the descriptor's position alone, so reading the same
  // response twice gives the same bytes. The checks are EXPECTs because the fatal ASSERT macros
  // need a function that returns void; a short read is reported by its count.
  if (!r.file) return r.body;
  EXPECT_TRUE(r.body.empty());
  std::string out(r.file->length, '\0');
  EXPECT_EQ(::pread(r.file->fd.get(), out.data(), out.size(), static_cast<off_t>(r.file->offset)),
            static_cast<ssize_t>(out.size()));
  return out;
}

std::optional<std::string> header(const SchemeResponse& r, std::string_view name) {
  // Names are compared exactly, case included, and the first match wins. An absent header gives
  // nullopt, which keeps it apart from one that is present with an empty value.
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST_F(SiteTest, LargeFilesAreStreamedAndRangesAnswered) {
  // Three times the limit plus 17 puts the file above what is sent inline. The letters repeat
  // every 26 bytes, so a slice shifted by anything but a multiple of 26 differs: bytes 10-19 read
  // "klmnopqrst".
  std::string big(kInlineBodyLimit * 3 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write("media/big.bin", big);
  write("small.txt", "0123456789");
  const Site site(m_dir, configured_headers());
  auto request = [](std::string method, std::string path, std::optional<std::string> range,
                    std::optional<std::string> if_range = std::nullopt) {
    return SchemeRequest{std::move(method), std::move(path), std::move(range), std::move(if_range)};
  };
  const std::string size = std::to_string(big.size());

  // A large whole file is handed over open, not read.
  const SchemeResponse whole = site.respond(request("GET", "/media/big.bin", std::nullopt));
  EXPECT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file.has_value());
  EXPECT_EQ(whole.file->offset, 0u);
  EXPECT_EQ(body_of(whole), big);
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(whole, "Content-Range"), std::nullopt);
  EXPECT_EQ(header(whole, "Content-Length"), size);
  EXPECT_EQ(header(site.respond(request("HEAD", "/media/big.bin", std::nullopt)), "Content-Length"), size);

  const struct {
    std::string method, path;
    std::optional<std::string> range, if_range;
    int status;
    std::optional<std::string> content_range;
    std::string body;
  } cases[] = {
      {"GET", "/media/big.bin", "bytes=10-19", {}, 206, "bytes 10-19/" + size, big.substr(10, 10)},
      {"GET",
       "/media/big.bin",
       "bytes=100-",
       {},
       206,
       "bytes 100-" + std::to_string(big.size() - 1) + "/" + size,
       big.substr(100)},
      {"GET",
       "/media/big.bin",
       "bytes=-5",
       {},
       206,
       "bytes " + std::to_string(big.size() - 5) + "-" + std::to_string(big.size() - 1) + "/" + size,
       big.substr(big.size() - 5)},
      {"GET", "/small.txt", "bytes=2-4", {}, 206, "bytes 2-4/10", "234"},
      {"GET", "/small.txt", "bytes=4-2", {}, 200, {}, "0123456789"},
      {"GET", "/small.txt", "bytes=0-1,4-5", {}, 200, {}, "0123456789"},
      {"GET", "/small.txt", "bytes=10-", {}, 416, "bytes */10", ""},
      {"GET", "/media/big.bin", "bytes=" + size + "-", {}, 416, "bytes */" + size, ""},
      // Ranges belong to GET only; without validators an If-Range never matches.
      {"HEAD", "/small.txt", "bytes=2-4", {}, 200, {}, ""},
      {"POST", "/small.txt", "bytes=2-4", {}, 200, {}, "0123456789"},
      {"GET", "/small.txt", "bytes=2-4", "\"v1\"", 200, {}, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.range.value_or(""));
    const SchemeResponse r = site.respond(request(c.method, c.path, c.range, c.if_range));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    EXPECT_EQ(body_of(r), c.body);
    // Configured headers come first on every answer; an unsatisfiable range has no body to type.
    ASSERT_GE(r.headers.size(), 3u);
    // Two is the number of configured headers, and the size check before this keeps the iterator
    // arithmetic inside the list.
    EXPECT_EQ(HeaderList(r.headers.begin(), r.headers.begin() + 2), configured_headers());
    EXPECT_EQ(header(r, "Content-Type").has_value(), c.status != 416);
    // The length of what is sent, or for HEAD of what GET would send.
    const std::string full = c.path == "/small.txt" ? "10" : size;
    // For small.txt with bytes=2-4 this is 3, for the 416 rows it is 0, and for HEAD it is the
    // full 10 although the body is empty.
    EXPECT_EQ(header(r, "Content-Length"), c.method == "HEAD" ? full : std::to_string(c.body.size()));
  }
}

// Files of /proc report a size of 0 and have content all the same: the length is what is sent.
TEST_F(SiteTest, AFileThatReportsNoSizeSaysTheLengthItSends) {
  std::error_code ec;
  fs::create_symlink("/proc/self/status", path("status.txt"), ec);
  if (ec) GTEST_SKIP() << "no /proc: " << ec.message();
  const SchemeResponse r = Site(m_dir, {}).respond({"GET", "/status.txt"});
  EXPECT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  // The length is held against the bytes received, since a header taken from the reported size
  // would say 0. Comparing with a fixed number would not work: the kernel makes up the text at
  // each reading.
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
}

TEST_F(SiteTest, InvalidConfiguredHeadersAreLeftOut) {
  // An entry is kept or dropped as a whole, never mended. A space in the name, an empty name, a
  // line break or a NUL in the value rule it out; a tab inside the value and an empty value are
  // fine. The length 3 keeps the NUL in the string.
  const HeaderList given = {
      {"Bad Header", "x"}, {"X-Good", "fine\tvalue"},         {"X-Split", "a\r\nSet-Cookie: b"},
      {"", "empty name"},  {"X-Nul", std::string("a\0b", 3)}, {"X-Other", ""},
  };
  const Site site(m_dir, given);
  const HeaderList kept = {{"X-Good", "fine\tvalue"}, {"X-Other", ""}};
  EXPECT_EQ(site.headers(), kept);
  const SchemeResponse r = site.respond({"GET", "/A.txt"});
  EXPECT_EQ(r.status, 200);
  ASSERT_GE(r.headers.size(), 2u);
  EXPECT_EQ(HeaderList(r.headers.begin(), r.headers.begin() + 2), kept);
  // The five others are Content-Type, X-Content-Type-Options, Cache-Control, Accept-Ranges and
  // Content-Length, so the total here is 2 + 5 = 7. A dropped header that slipped back in at a
  // later position would raise it.
  EXPECT_EQ(r.headers.size(), kept.size() + 5);
}

TEST_F(SiteTest, ResolveIsLinearInTheNumberOfSegments) {
  // Ten megabytes of segments: building the path once per segment never finished.
  std::string request = "/";
  // Each pass adds one segment of two bytes, which makes 5,000,002 bytes with the leading slash
  // and the final b.
  for (int i = 0; i < 2500000; ++i) request += "a/";
  request += "b";
  // The folder a holds only b, so a/a does not exist and nullopt is the right answer. No time is
  // measured: quadratic work would show as a test that does not end.
  EXPECT_EQ(Site(m_dir, {}).resolve(request), std::nullopt);
}

TEST(AppUrl, ResolvesAgainstThePrivateOrigin) {
  const std::string origin = kScheme + "://localhost";
  // Dot segments are worked out in the path only; after the question mark or the hash they are
  // plain text and stay. Surplus ".." stop at the root, so ../../etc/passwd becomes /etc/passwd
  // under the private origin. A final "." leaves its slash behind: a/./b/. gives /a/b/.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {".shell/account.html", "/.shell/account.html"},
      {"apps/x/index.html?q=1", "/apps/x/index.html?q=1"},
      {"apps/x/?q=a/../b#f/../g", "/apps/x/?q=a/../b#f/../g"},
      {"a/../b", "/b"},
      {"../../etc/passwd", "/etc/passwd"},
      {"a/./b/.", "/a/b/"},
      {"", "/"},
  };
  for (const auto& [relative, path] : cases) {
    SCOPED_TRACE(relative);
    const auto url = app_url(relative);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, origin + path);
  }
}

TEST(AppUrl, RefusesWhatWouldLeaveTheOrigin) {
  // A scheme is recognised in any case, and two leading slashes name another host even without a
  // scheme. A single leading slash stays within the origin and is accepted by the test before this
  // one.
  for (const std::string relative :
       {"https://evil.example/", "//evil.example/x", "javascript:alert(1)", "HTTPS://evil.example/"}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(app_url(relative).ok());
  }
}

}  // namespace
}  // namespace shell
