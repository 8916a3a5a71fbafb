// The updater's portable parts: versions, the feed, Minisign, installation, and the check's
// course over fakes of the network, the dialogs and the restart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "temp_dir.h"
#include "updates/feed.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/updater.h"
#include "updates/version.h"

namespace shell {
namespace {

using testing_support::TempDir;

// The encoded length counts a terminating NUL, so the buffer is one longer than the text. For
// "abc" it is 5 and the result is the 4 characters "YWJj".
std::string base64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// ---- semantic versions ----

TEST(SemVer, ParsesOnlyValidVersions) {
  // The last entry is 2^64 - 1, the largest number a 64-bit field holds. "1.0.0--" is valid
  // because a hyphen may stand in a pre-release identifier, here as the whole of it.
  for (const char* good :
       {"0.4.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0--", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(good).has_value()) << good;
  }
  // Leading zeros are refused in the three numbers and in numeric pre-release parts, as are empty
  // parts between dots and surrounding spaces. 18446744073709551616 is 2^64, so it has to be
  // refused rather than wrap round to 0.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3", "18446744073709551616.0.0", "1.2.x"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<const char*> ascending = {
      "0.4.0",      "0.4.1-0",      "0.4.1-alpha",   "0.4.1-alpha.1", "0.4.1-alpha.beta",
      "0.4.1-beta", "0.4.1-beta.2", "0.4.1-beta.11", "0.4.1-rc.1",    "0.4.1",
      "0.5.0",      "0.10.0",       "1.0.0",         "2.0.0",         "10.0.0"};
  // Neighbours are compared in both directions, so an ordering that is wrong on one side shows up
  // too. Numeric parts compare as numbers: beta.2 comes before beta.11, and 0.5.0 before 0.10.0,
  // which a text comparison would turn round.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1]));
    EXPECT_GT(*parse_semver(ascending[i + 1]), *parse_semver(ascending[i]));
  }
  EXPECT_EQ(*parse_semver("1.0.0+build.1"), *parse_semver("1.0.0+build.2"));  // build metadata is ignored
  // A numeric pre-release part ranks below one with letters whatever its size. The twenty nines
  // exceed 64 bits, so the comparison must also cope with digits that fit no integer type.
  EXPECT_LT(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-a"));
}

// ---- the feed ----

const FeedTarget target{"linux", "x86_64", "appimage", "0.4.0"};

TEST(Feed, FillsPlaceholdersPlainAndEncoded) {
  struct Case {
    const char* endpoint;
    const char* filled;
  };
  // %7B and %7D are the encoded forms of { and }, and their hex digits may be of either case.
  // Unknown names, single braces and names padded with spaces stay as written instead of becoming
  // empty text.
  const std::vector<Case> cases = {
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
       "https://u.example/linux/x86_64/0.4.0?kind=appimage"},
      {"https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://u.example/linux-x86_64/0.4.0/appimage"},
      {"https://u.example/%7b%7btarget%7d%7d", "https://u.example/linux"},
      {"https://u.example/{{unknown}}/{target}/{{ arch }}", "https://u.example/{{unknown}}/{target}/{{ arch }}"},
      {"https://u.example/{{arch}}{{arch}}", "https://u.example/x86_64x86_64"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_placeholders(c.endpoint, target), c.filled) << c.endpoint;
}

TEST(Feed, RecognisesUsableAddresses) {
  // Addresses with unfilled placeholders count as valid although raw braces are not proper URL
  // characters.
  for (const char* good : {"https://u.example/feed", "https://u.example/{{target}}/{{arch}}",
                           "https://127.0.0.1:8443/x", "https://[::1]:443/"}) {
    EXPECT_TRUE(is_valid_url(good)) << good;
  }
  // In turn: no host, a space in the host, a port without a host, a port above 65535, an unclosed
  // IPv6 bracket, a control character, and text without a scheme.
  for (const char* bad : {"https://", "https://exa mple.com/", "https://:80/", "https://u.example:99999/",
                          "https://[::1", "https://u.example/\x01", "not a url"}) {
    EXPECT_FALSE(is_valid_url(bad)) << bad;
  }
  // Plain http passes this check; schemes that would read a local file or use another protocol do
  // not.
  EXPECT_TRUE(is_web_url("http://u.example/p.AppImage"));
  EXPECT_FALSE(is_web_url("file:///etc/passwd"));
  EXPECT_FALSE(is_web_url("ftp://u.example/p"));
}

TEST(Feed, ChecksRfc3339Times) {
  // Covers lower-case separators, a leap day (2024 is a leap year), fractions of a second, and the
  // leap second written as :60.
  for (const char* good : {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-02-29T00:00:00+01:00",
                           "2024-05-01T12:30:00.123456-07:30", "2016-12-31T23:59:60Z"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  // The calendar is checked as well as the shape: 2023 has no 29 February and April has no 31st. A
  // fraction needs at least one digit after its dot, and an offset needs its colon and an hour
  // below 24.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T12:30:00", "2024-05-01 12:30:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:30:00.Z",
        "2024-05-01T12:30:00+0100", "2024-05-01T12:30:00+24:00", "2024-05-01T12:30:00Zjunk", "24-05-01T12:30:00Z"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(Feed, ChoosesThePlatformKeyInOrder) {
  const std::string both = R"({"version":"0.5.0","platforms":{
      "linux-x86_64":{"url":"https://u.example/generic","signature":"S1"},
      "linux-x86_64-appimage":{"url":"https://u.example/appimage","signature":"S2"},
      "linux-aarch64":{"url":"https://u.example/arm","signature":"S3"}}})";
  // The result has three outcomes: an error, success with an empty optional when nothing newer is
  // offered, and success with a release. Testing both r and *r therefore tells a usable release
  // from the other two.
  auto r = read_release(both, target);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->url, "https://u.example/appimage");
  EXPECT_EQ((*r)->signature, "S2");
  EXPECT_EQ((*r)->version, "0.5.0");

  // The feed has no "linux-x86_64-deb" entry, so the lookup falls back from the key with the
  // bundle kind to the plain "linux-x86_64".
  FeedTarget deb = target;
  deb.bundle = "deb";
  r = read_release(both, deb);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "https://u.example/generic");

  // An unknown kind tries no "-unknown" key.
  FeedTarget unknown = target;
  unknown.bundle = "unknown";
  r = read_release(
      R"({"version":"0.5.0","platforms":{"linux-x86_64-unknown":{"url":"https://u.example/x","signature":"S"}}})",
      unknown);
  ASSERT_FALSE(r);
  // The message names the most specific key that was tried. That is the plain platform here, and
  // "linux-x86_64-appimage" in the next case, where neither that key nor the plain one exists.
  EXPECT_EQ(r.error(), "the update feed has no package for the platform linux-x86_64");

  r = read_release(
      R"({"version":"0.5.0","platforms":{"linux-aarch64":{"url":"https://u.example/arm","signature":"S"}}})", target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update feed has no package for the platform linux-x86_64-appimage");
}

TEST(Feed, OffersOnlyNewerVersions) {
  struct Case {
    const char* version;
    bool offered;
  };
  // The running version is 0.4.0. Its own release candidate ranks below it and a different build
  // ranks equal, so neither is offered, while 0.4.1-rc.1 ranks above 0.4.0 and is.
  for (const Case& c : std::vector<Case>{{"0.4.1", true},
                                         {"1.0.0", true},
                                         {"0.4.0", false},
                                         {"0.3.9", false},
                                         {"0.4.0-rc.1", false},
                                         {"0.4.1-rc.1", true},
                                         {"0.4.0+build.7", false}}) {
    const std::string body =
        std::string(R"({"version":")") + c.version + R"(","url":"https://u.example/p","signature":"S"})";
    auto r = read_release(body, target);
    // A version that is not newer is still a success, with an empty optional; only a malformed
    // answer is an error.
    ASSERT_TRUE(r) << c.version << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
  }
}

TEST(Feed, ReportsMalformedAnswers) {
  struct Case {
    const char* body;
    const char* error;  // how the error text begins
  };
  // Several bodies have more than one defect, which pins the order of the checks: the version is
  // judged before the other members, and pub_date before url. A body with just a non-text
  // pub_date, for instance, must not complain about its missing url.
  const std::vector<Case> cases = {
      {"", "the update feed's answer is not JSON"},
      {"[1]", "the update feed's answer is not a JSON object"},
      {R"({"url":"https://u.example/p","signature":"S"})", "the update feed's answer has no \"version\""},
      {R"({"version":5})", "the update feed's answer has a \"version\" that is not text"},
      {R"({"version":"v1.0.0"})", "the update feed's version \"v1.0.0\" is not a semantic version"},
      {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://u.example/p","signature":"S"})",
       "the update feed's pub_date \"yesterday\" is not an RFC 3339 time"},
      {R"({"version":"1.0.0","pub_date":7})", "the update feed's answer has a \"pub_date\" that is not text"},
      {R"({"version":"1.0.0","signature":"S"})", "the update feed's answer has no \"url\""},
      {R"({"version":"1.0.0","url":"https://u.example/p"})", "the update feed's answer has no \"signature\""},
      {R"({"version":"1.0.0","url":"file:///bin/sh","signature":"S"})",
       "the update feed's answer has a \"url\" that is not a web address"},
      {R"({"version":"1.0.0","platforms":[]})", "the update feed's \"platforms\" is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})",
       "the update feed's platform linux-x86_64 is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://u.example/p"}}})",
       "the update feed's platform linux-x86_64 has no \"signature\""},
  };
  for (const Case& c : cases) {
    auto r = read_release(c.body, target);
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared, which leaves room for further detail after it, such as a
    // parser's own message.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << " gave: " << r.error();
  }
  // Optional members may be null or missing; notes are not shown but must be text.
  auto r = read_release(
      R"({"version":"1.0.0","notes":null,"pub_date":null,"url":"https://u.example/p","signature":"S"})", target);
  EXPECT_TRUE(r && *r);
}

// ---- Minisign, against files made with the minisign program ----

constexpr std::string_view package_bytes = "the new version of the program\n";
// The ids in the two key comments are the ones that the "signed with another key" messages have to
// name. Two keys are needed so that a well-formed signature can meet a key that did not make it.
constexpr std::string_view key_a =
    "untrusted comment: minisign public key 7528BD81913C8731\n"
    "RWQxhzyRgb0odaNCTxw8iCAtm4NgBZrGhD/+gaFE5KX5tp3vY8HOVjSn\n";
constexpr std::string_view key_b =
    "untrusted comment: minisign public key 2032A81346A420AA\n"
    "RWSqIKRGE6gyIEdDbc6QoD3k6tWSqC8+aVUmS3SY0tZVHajzniOoCDLV\n";
// minisign -S (pre-hashed), minisign -S -l (legacy), and key b's signature of the same file.
constexpr std::string_view sig_hashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQxhzyRgb0odYKnK+iDniRaMP3qrYmGMH0WJFC8/Sr8t4eymAW4EUAKorgms0Cwi+gVWbSdyA4bBsi7y9fmzwBGwqkjljVyegA=\n"
    "trusted comment: timestamp:1700000000 file:package.bin hashed\n"
    "PbJcqp2cz66Hg1MRdPTuOPHZRfcvTF+aHC2uqi68UghGP16pkFAj9fGLYgE9w+hTmzLCQU8nRSugkbP1xLpgCA==\n";
// Made with the same key over the same bytes as sig_hashed, so the two differ in algorithm and
// trusted comment. The last line signs the trusted comment, which means that editing that text
// here breaks verification.
constexpr std::string_view sig_legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQxhzyRgb0odZMGnTTIoVZm6fAFXc9qXUgRflTi0XqdHCHRrSdDsT2JPPeR9Kn26XhJOXlLmhrVImxzQvRk5UzSKXwca57Zmws=\n"
    "trusted comment: timestamp:1700000000 file:package.bin\n"
    "EJVvpUus8NHj9BkEp7reB8/PuYN5ZavB2oXJGRW82dAxbvySlFpc5IljrmdmffvJ9EFcyn3OeCJW8ZCnXYS/DQ==\n";
constexpr std::string_view sig_by_b =
    "untrusted comment: signature from minisign secret key\n"
    "RUSqIKRGE6gyIGlVjycvsbfoE3pWEj1hbIRomFo2CZkskaL0VnEOAV/wUEuePKabGGALXHXSI12qeuixM1FX1jo2xBUTDEFgngY=\n"
    "trusted comment: signed by b\n"
    "3xTav/DI9Qr8TWehLJpYhRegj8cQrrywvDQczsg46eIjhuUQv4I+BW8ickLIeW49wmUD5vl1GjGMVnMtz4ZdCw==\n";

// Runs the steps of a real verification on a file in the test's folder: parse the key, parse the
// signature, then check the file's content against both. The error of the first failing step is
// what the caller gets.
class Minisign : public TempDir {
 protected:
  Result<> verify(std::string_view key, std::string_view sig, std::string_view content) {
    write("file", std::string(content));
    // The content is read through a descriptor, so it goes into a real file first. The descriptor
    // stays open until verify returns, which covers the call that reads it.
    const UniqueFd fd(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
    // Key and signature are passed as base64 of the whole Minisign file, comment lines included,
    // which is also how the fake feed carries the signature.
    auto k = parse_minisign_key(base64(key));
    // The key's error comes before the signature is looked at. The error has to be moved out
    // because a parsed key and this method's empty result are different types.
    if (!k) return std::move(k).take_error();
    auto s = parse_minisign_signature(base64(sig));
    if (!s) return std::move(s).take_error();
    return verify_minisign(*k, *s, fd.get());
  }
};

TEST_F(Minisign, VerifiesBothAlgorithms) {
  EXPECT_TRUE(verify(key_a, sig_hashed, package_bytes));
  EXPECT_TRUE(verify(key_a, sig_legacy, package_bytes));
  auto hashed = parse_minisign_signature(base64(sig_hashed));
  ASSERT_TRUE(hashed);
  // The flag is read from the signature itself and decides whether the file's hash or its raw
  // bytes are verified.
  EXPECT_TRUE(hashed->prehashed);
  EXPECT_EQ(hashed->trusted_comment, "timestamp:1700000000 file:package.bin hashed");
  EXPECT_FALSE(parse_minisign_signature(base64(sig_legacy))->prehashed);
  EXPECT_EQ(minisign_key_id(parse_minisign_key(base64(key_a))->id), "7528BD81913C8731");
}

TEST_F(Minisign, RefusesWhatDoesNotVerify) {
  struct Case {
    std::string name, key, sig, content, error;
  };
  std::string altered_comment(sig_hashed);
  // Searching with the newline finds the word at the end of the trusted comment, and replacing 6
  // characters leaves that newline alone. The file signature on line two stays valid, so the
  // refusal has to come from the comment's own signature.
  altered_comment.replace(altered_comment.find("hashed\n"), 6, "hashes");
  std::string altered_legacy(sig_legacy);
  // The same change for the legacy form: 11 characters are swapped for 11, so the line structure
  // survives.
  altered_legacy.replace(altered_legacy.find("package.bin\n"), 11, "package.exe");
  // The signature line with an algorithm Minisign does not have ("EX").
  std::string bad_algorithm(sig_hashed);
  {
    // Start is the first character of the second line and end is that line's newline, so the
    // extracted text holds the base64 alone.
    const size_t start = bad_algorithm.find('\n') + 1, end = bad_algorithm.find('\n', start);
    std::string line = bad_algorithm.substr(start, end - start);
    // Base64 text is longer than the bytes it encodes, so a buffer of the text's size is large
    // enough. The decoder reports the real length in len, and the resize below cuts off the unused
    // rest.
    std::string raw(line.size(), '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    raw.resize(len);
    // The algorithm tag is the first two bytes, and just the second one changes. Key id and
    // signature bytes stay intact, so the algorithm is the only thing wrong with the result.
    raw[1] = 'X';
    bad_algorithm.replace(start, end - start, base64(raw));
  }
  const std::string another = "the new version of the program!\n";
  // In the key mismatch messages the signature's key comes first and the configured key second.
  // The case cut to 150 characters keeps the first line (54 with its newline) and 96 of the 100
  // characters of the signature line, so it fails in parsing, before any cryptography.
  const std::vector<Case> cases = {
      {"wrong key", std::string(key_b), std::string(sig_hashed), std::string(package_bytes),
       "the update was signed with another key (7528BD81913C8731, not 2032A81346A420AA)"},
      {"signed by the other key", std::string(key_a), std::string(sig_by_b), std::string(package_bytes),
       "the update was signed with another key (2032A81346A420AA, not 7528BD81913C8731)"},
      {"altered file, pre-hashed", std::string(key_a), std::string(sig_hashed), another,
       "the update's signature does not match the downloaded file"},
      {"altered file, legacy", std::string(key_a), std::string(sig_legacy), another,
       "the update's signature does not match the downloaded file"},
      {"truncated file", std::string(key_a), std::string(sig_hashed), std::string(package_bytes.substr(0, 10)),
       "the update's signature does not match the downloaded file"},
      {"empty file", std::string(key_a), std::string(sig_legacy), "",
       "the update's signature does not match the downloaded file"},
      {"altered trusted comment", std::string(key_a), altered_comment, std::string(package_bytes),
       "the update's signature has an altered trusted comment"},
      {"altered trusted comment, legacy", std::string(key_a), altered_legacy, std::string(package_bytes),
       "the update's signature has an altered trusted comment"},
      {"unknown algorithm", std::string(key_a), bad_algorithm, std::string(package_bytes),
       "the update's signature uses an unknown algorithm"},
      {"not a signature", std::string(key_a), "hello", std::string(package_bytes),
       "the update's signature is not a Minisign signature"},
      {"signature cut short", std::string(key_a), std::string(sig_hashed.substr(0, 150)), std::string(package_bytes),
       "the update's signature is not a Minisign signature"},
      {"not a key", "untrusted comment: x\nAAAA\n", std::string(sig_hashed), std::string(package_bytes),
       "the update key is not a Minisign public key"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto r = verify(c.key, c.sig, c.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Minisign, AcceptsTheKeyFileOrItsKeyLineAsWell) {
  // Four spellings must give the same key: base64 of the key file, the file as it is, its bare key
  // line, and the base64 with newlines around it.
  for (std::string text :
       {base64(key_a), std::string(key_a), std::string("RWQxhzyRgb0odaNCTxw8iCAtm4NgBZrGhD/+gaFE5KX5tp3vY8HOVjSn"),
        "\n" + base64(key_a) + "\n"}) {
    auto k = parse_minisign_key(text);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(minisign_key_id(k->id), "7528BD81913C8731");
  }
  EXPECT_TRUE(parse_minisign_signature(std::string(sig_hashed)));  // the file itself
  EXPECT_FALSE(parse_minisign_key(""));
  // Valid base64 of a key file that has its comment line but no key line after it.
  EXPECT_FALSE(parse_minisign_key(base64("untrusted comment: minisign public key\n")));
}

// ---- installation ----

class Install : public TempDir {};

// Detection gets the running file's path, the environment and a way to run programs as arguments,
// so the test can play out each kind of installation without package tools on the machine.
TEST_F(Install, TellsHowTheProgramWasInstalled) {
  write("App.AppImage", "image");
  write("mount/usr/bin/app", "program");
  std::filesystem::create_symlink(path("App.AppImage"), path("link.AppImage"));
  std::vector<std::vector<std::string>> ran;
  std::map<std::string, int> statuses;
  // Records each command and answers from statuses, which is captured by reference so that later
  // assignments take effect. A tool without an entry gives no status at all, as opposed to a
  // non-zero one.
  const RunProgram run = [&](const std::vector<std::string>& argv) -> std::optional<int> {
    ran.push_back(argv);
    auto it = statuses.find(argv[0]);
    if (it == statuses.end()) return std::nullopt;
    return it->second;
  };
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    // The map is captured by value, because the returned lookup outlives the parameter it was
    // built from.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };

  // The running file is the image itself.
  auto found = detect_installation(path("App.AppImage"), env({{"APPIMAGE", path("App.AppImage")}}), run);
  EXPECT_EQ(found.kind, BundleKind::AppImage);
  EXPECT_EQ(found.target, path("App.AppImage"));
  // Running from the image's mount; a link to the image is replaced at its end.
  found = detect_installation(path("mount/usr/bin/app"),
                              env({{"APPIMAGE", path("link.AppImage")}, {"APPDIR", path("mount")}}), run);
  EXPECT_EQ(found.kind, BundleKind::AppImage);
  // The target is the resolved image, so replacing it leaves the link in place. The expected value
  // goes through canonical as well, since the temporary folder's own path may contain links. The
  // program to start remains the link.
  EXPECT_EQ(found.target, std::filesystem::canonical(path("App.AppImage")).string());
  EXPECT_EQ(found.program, path("link.AppImage"));
  // Both AppImage cases are settled from the environment and the path, before any package tool is
  // asked.
  EXPECT_TRUE(ran.empty());

  // APPIMAGE naming some other file, a relative path or nothing: the package tools decide.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"APPIMAGE", path("App.AppImage")}},
           {{"APPIMAGE", "App.AppImage"}},
           {{"APPIMAGE", path("missing.AppImage")}, {"APPDIR", path("mount")}},
           {}}) {
    // The record is emptied on each pass so that the count below covers this call alone.
    ran.clear();
    found = detect_installation(path("mount/usr/bin/app"), env(vars), run);
    EXPECT_EQ(found.kind, BundleKind::Unknown);
    EXPECT_EQ(found.target, path("mount/usr/bin/app"));
    // With no status from either tool, both are tried, dpkg before rpm, and the kind stays
    // Unknown. The assertion also guards the two index accesses that follow.
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{"/usr/bin/dpkg-query", "-S", path("mount/usr/bin/app")}));
    EXPECT_EQ(ran[1], (std::vector<std::string>{"/usr/bin/rpm", "-qf", path("mount/usr/bin/app")}));
  }
  // A non-zero status from dpkg-query means that it does not own the file, so the search goes on
  // to rpm.
  statuses = {{"/usr/bin/dpkg-query", 1}, {"/usr/bin/rpm", 0}};
  EXPECT_EQ(detect_installation(path("mount/usr/bin/app"), env({}), run).kind, BundleKind::Rpm);
  // rpm has no entry here, so the answer has to come from dpkg-query's zero status.
  statuses = {{"/usr/bin/dpkg-query", 0}};
  EXPECT_EQ(detect_installation(path("mount/usr/bin/app"), env({}), run).kind, BundleKind::Deb);
  // The package manager replaced the running file: the kernel's name for it ends in " (deleted)".
  ran.clear();
  // The suffix must be removed before the path is used: no package owns a file by that name, and
  // the program could not be started again under it.
  found = detect_installation(path("mount/usr/bin/app") + " (deleted)", env({}), run);
  EXPECT_EQ(found.kind, BundleKind::Deb);
  EXPECT_EQ(found.program, path("mount/usr/bin/app"));
  // One command is enough, as a positive answer from dpkg-query ends the search.
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"/usr/bin/dpkg-query", "-S", path("mount/usr/bin/app")}));
  // Without a path for the running file the kind is Unknown, even though the fake dpkg-query would
  // still answer 0.
  EXPECT_EQ(detect_installation(std::nullopt, env({}), run).kind, BundleKind::Unknown);
}

// The last argument says whether the process is already root. If it is, the pkexec prefix is left
// out and the rest of the command stays the same.
TEST(PackageCommand, UsesThePackageToolBehindPkexecUnlessRoot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(package_install_command(BundleKind::Deb, "/tmp/u/update.deb", false),
            (V{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "-y", "/tmp/u/update.deb"}));
  EXPECT_EQ(package_install_command(BundleKind::Deb, "/tmp/u/update.deb", true),
            (V{"/usr/bin/apt-get", "install", "-y", "/tmp/u/update.deb"}));
  EXPECT_EQ(package_install_command(BundleKind::Rpm, "/tmp/u/update.rpm", false),
            (V{"/usr/bin/pkexec", "/usr/bin/rpm", "-U", "/tmp/u/update.rpm"}));
  // An AppImage is replaced by writing a file, not by a package tool, so there is no command to
  // run.
  EXPECT_TRUE(package_install_command(BundleKind::AppImage, "/x", true).empty());
}

TEST_F(Install, APendingFileReplacesItsTargetKeepingTheModeOrLeavesNothing) {
  write("App.AppImage", "old");
  // 0751 is an unusual mode, so finding it afterwards shows that it was applied and did not merely
  // come from a default.
  ASSERT_EQ(::chmod(path("App.AppImage").c_str(), 0751), 0);
  {
    auto pending = PendingFile::create(m_dir, "App.AppImage");
    ASSERT_TRUE(pending);
    ASSERT_EQ(write_all(pending->fd(), "new", 3), 0);
    // The new bytes go to a separate file, so the target keeps its old content until the commit.
    EXPECT_EQ(read_file(path("App.AppImage")), "old");
    ASSERT_TRUE(pending->commit_over(path("App.AppImage"), 0751));
  }
  EXPECT_EQ(read_file(path("App.AppImage")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path("App.AppImage").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits, including
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  {
    // Leaving this scope without a commit destroys the pending file, and its destructor has to
    // clear up what it created.
    auto abandoned = PendingFile::create(m_dir, "App.AppImage");
    ASSERT_TRUE(abandoned);
  }
  // Counts the folder's entries. The one that remains is App.AppImage, so neither the committed
  // nor the abandoned file left a second name behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);  // nothing left behind
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// ---- the check, over fakes ----

class FakeNet : public UpdateNet {
 public:
  // By default the feed answers 204, meaning no update. Tests assign another answer or a failure
  // before they start the check.
  Result<Answer> feed = Answer{204, ""};
  Result<std::string> package = std::string(package_bytes);
  // Feed requests and downloads share this list in call order, so its length shows whether a
  // download took place.
  std::vector<std::string> fetched;

  Result<Answer> get_feed(const std::string& url) override {
    fetched.push_back(url);
    return feed;
  }
  Result<> download(const std::string& url, int fd) override {
    fetched.push_back(url);
    // A failure set by the test is returned before a byte is written, as when the server refuses
    // the download.
    if (!package) return fail(package.error());
    if (write_all(fd, package->data(), package->size()) != 0) return fail("write failed");
    return {};
  }
};

// Records the dialogs as single strings so that a test can compare title, text and buttons at
// once. The mutex guards shown and hold, because one test runs a check on a second thread while it
// looks at them.
class FakeMessages : public MessageDialogs {
 public:
  bool accept = false;
  std::vector<std::string> shown;  // "title|message"
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // ask() waits until released

  void inform(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + "|" + message);
  }
  Result<bool> ask(const std::string& title, const std::string& message, const std::string& yes,
                   const std::string& no) override {
    std::unique_lock lock(mutex);
    shown.push_back(title + "|" + message + "|" + yes + "|" + no);
    // Tells a waiting test that the question has been recorded and is now open.
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test take it and clear hold. With hold false, the
    // default, the condition is already met and the call goes straight on to the answer.
    changed.wait(lock, [this] { return !hold; });
    return accept;
  }
};

// The interface returns a plain Error, so coming back from relaunch at all means that the restart
// failed. The fake therefore takes that path and notes what it was asked to start.
class FakeRelauncher : public Relauncher {
 public:
  std::vector<std::string> started;
  Error relaunch(const std::string& program) override {
    started.push_back(program);
    return fail("could not start the new version: test");
  }
};

// Runs the whole check against the fakes, with an installed AppImage as a real file in the test's
// folder. Tests set up the fakes' public members, run check or check_with, and then look at the
// outcome text, the recorded calls and the file.
class Check : public TempDir {
 protected:
  void SetUp() override {
    // Has to come first, since write and path depend on the folder that the base class creates.
    TempDir::SetUp();
    write("App.AppImage", "the old version");
    ::chmod(path("App.AppImage").c_str(), 0755);
    installation = {BundleKind::AppImage, path("App.AppImage"), path("App.AppImage")};
  }
  Result<std::string> check(bool interactive,
                            std::optional<Feed> feed = Feed{
                                "https://u.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
                                base64(key_a), false}) {
    // Each call gets fresh Updates, so nothing carries over to the next one. Tests about state
    // that lasts between checks create their own and use check_with.
    Updates updates(std::move(feed), std::nullopt);
    return check_with(updates, interactive);
  }
  Result<std::string> check_with(Updates& updates, bool interactive) {
    // The members are filled by position, so their order here must match the struct. The
    // installation is read when the check asks for it, which lets a test change its kind
    // beforehand. The command runner reports success without running anything.
    UpdaterDeps deps{net,
                     messages,
                     relauncher,
                     [this] { return installation; },
                     [](const std::vector<std::string>&) { return std::optional<int>(0); },
                     false,
                     "Glimmerstave",
                     "0.4.0"};
    return check_for_update(updates, deps, interactive);
  }
  // Builds a feed answer without a "platforms" object. The default signature matches the fake
  // network's default package, so an accepted offer installs unless a test changes one of them.
  // Base64 text has no characters that JSON would need escaped.
  static UpdateNet::Answer offer(const std::string& version, std::string_view sig = sig_hashed) {
    return {200, R"({"version":")" + version + R"(","url":"https://u.example/p.AppImage","signature":")" + base64(sig) +
                     R"("})"};
  }
  // Turns success and failure into one string, so a single comparison covers both.
  static std::string show(const Result<std::string>& r) { return r ? *r : "error: " + page_text(r.failure()); }

  FakeNet net;
  FakeMessages messages;
  FakeRelauncher relauncher;
  Installation installation;
};

TEST_F(Check, OffWithoutAFeedAndNothingTouched) {
  EXPECT_EQ(show(check(true, std::nullopt)), "off");
  // Without a feed the check ends before it makes any request.
  EXPECT_TRUE(net.fetched.empty());
}

TEST_F(Check, CurrentShowsTheNoUpdateDialogOnlyWhenAsked) {
  EXPECT_EQ(show(check(true)), "current");
  ASSERT_EQ(net.fetched.size(), 1u);
  // The architecture comes from build_arch, so the expected address holds on whatever machine the
  // tests are built for.
  EXPECT_EQ(net.fetched[0], "https://u.example/linux/" + std::string(build_arch()) + "/appimage/0.4.0");
  EXPECT_EQ(messages.shown, std::vector<std::string>{"No update|Glimmerstave 0.4.0 is the newest version."});
  messages.shown.clear();
  // The same 204 answer in a check that nobody asked for must stay silent.
  EXPECT_EQ(show(check(false)), "current");
  EXPECT_TRUE(messages.shown.empty());
  // A 200 answer with an equal or lower version ends like a 204, including a pre-release of the
  // running version.
  for (const char* version : {"0.4.0", "0.3.0", "0.4.0-rc.2"}) {
    net.feed = offer(version);
    EXPECT_EQ(show(check(false)), "current") << version;
  }
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(Check, DecliningIsNotRememberedAndTheQuietCheckAsksToo) {
  net.feed = offer("0.5.0");
  // Both checks share these Updates, so a remembered refusal would show up as a missing second
  // question.
  Updates updates(Feed{"https://u.example/feed", base64(key_a), true}, std::nullopt);
  EXPECT_EQ(show(check_with(updates, false)), "declined");
  EXPECT_EQ(show(check_with(updates, true)), "declined");
  const std::string asked =
      "Update available|Glimmerstave 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Glimmerstave closes "
      "and opens again; save your work first.|Install now|Not now";
  EXPECT_EQ(messages.shown, (std::vector<std::string>{asked, asked}));
  EXPECT_EQ(read_file(path("App.AppImage")), "the old version");
  // One feed request for each of the two checks; a refused offer must not fetch the package.
  EXPECT_EQ(net.fetched.size(), 2u);  // no download
}

TEST_F(Check, ErrorsCarryTheirPrefixesAndReleaseTheCheck) {
  struct Case {
    std::string name;
    std::optional<Feed> feed;
    Result<UpdateNet::Answer> answer;
    Result<std::string> package;
    BundleKind kind;
    std::string outcome;
  };
  // Used by the rows whose fault lies further along than the feed's settings.
  const Feed good{"https://u.example/feed", base64(key_a), false};
  // Failures in fetching or reading the feed carry "network:", and those after the user agreed
  // carry "install:". A bad address or key is reported without either prefix. The rows follow
  // roughly the order in which a check meets these faults.
  const std::vector<Case> cases = {
      {"bad address", Feed{"https://exa mple/", base64(key_a), false}, offer("0.5.0"), std::string(package_bytes),
       BundleKind::AppImage, "error: bad feed address"},
      {"bad key", Feed{"https://u.example/feed", "not a key", false}, offer("0.5.0"), std::string(package_bytes),
       BundleKind::AppImage, "error: the update key is not a Minisign public key"},
      {"network", good, fail("Could not resolve hostname"), std::string(package_bytes), BundleKind::AppImage,
       "error: network: Could not resolve hostname"},
      {"feed status", good, UpdateNet::Answer{500, "oops"}, std::string(package_bytes), BundleKind::AppImage,
       "error: network: the update feed answered with status 500"},
      {"feed junk", good, UpdateNet::Answer{200, "<html>"}, std::string(package_bytes), BundleKind::AppImage,
       "error: network: the update feed's answer is not JSON"},
      {"download status", good, offer("0.5.0"), fail("Download request failed with status: 404 Not Found"),
       BundleKind::AppImage, "error: install: Download request failed with status: 404 Not Found"},
      {"tampered", good, offer("0.5.0"), std::string("the new version of the program, changed\n"), BundleKind::AppImage,
       "error: install: the update's signature does not match the downloaded file"},
      {"wrong key", good, offer("0.5.0", sig_by_b), std::string(package_bytes), BundleKind::AppImage,
       "error: install: the update was signed with another key (2032A81346A420AA, not 7528BD81913C8731)"},
      {"unknown kind", good, offer("0.5.0"), std::string(package_bytes), BundleKind::Unknown,
       "error: install: this copy was not installed from an AppImage or a package, so it cannot replace itself"},
  };
  // The user agrees, so the rows with a usable offer get past the dialog and fail in the download
  // or the installation.
  messages.accept = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three fakes are set afresh for each row, so a fault from one row cannot leak into the
    // next.
    net.feed = c.answer;
    net.package = c.package;
    installation.kind = c.kind;
    Updates updates(c.feed, std::nullopt);
    const std::string got = show(check_with(updates, true));
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    // begin_check succeeds only if no check is under way, so this fails if an error path forgot to
    // end its check.
    EXPECT_TRUE(updates.begin_check()) << "the check was not released";
    EXPECT_EQ(read_file(path("App.AppImage")), "the old version");
    // The download must not leave a temporary file next to the program, even when it was complete
    // and then failed verification.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);  // nothing left beside it
  }
  EXPECT_TRUE(relauncher.started.empty());
}

TEST_F(Check, InstallsTheAppImageInPlaceThenRestartsIt) {
  net.feed = offer("0.5.0");
  messages.accept = true;
  // The fake restart fails, so the check comes back and says so.
  EXPECT_EQ(show(check(true)), "error: install: could not start the new version: test");
  // The new version is already in place when the restart is tried, so a failed restart does not
  // bring the old file back.
  EXPECT_EQ(read_file(path("App.AppImage")), package_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(path("App.AppImage").c_str(), &st), 0);
  // The mode that SetUp gave the old file, carried over to the new one; without the execute bits
  // the program could not be started.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(relauncher.started, std::vector<std::string>{path("App.AppImage")});
  ASSERT_EQ(net.fetched.size(), 2u);
  EXPECT_EQ(net.fetched[1], "https://u.example/p.AppImage");
}

TEST_F(Check, ASecondCheckWhileTheDialogIsOpenIsBusy) {
  net.feed = offer("0.5.0");
  messages.hold = true;
  // Both threads must use the same Updates, as that is where a running check is noted.
  Updates updates(Feed{"https://u.example/feed", base64(key_a), false}, std::nullopt);
  std::string first;
  // The first check runs on its own thread because it blocks inside ask until hold is cleared.
  std::thread asking([&] { first = show(check_with(updates, true)); });
  {
    std::unique_lock lock(messages.mutex);
    // Waits until the question is open, so the first check is certainly under way. The condition
    // also covers a notification sent before the wait began, and the time limit turns a check that
    // never asks into a failure instead of a hang.
    ASSERT_TRUE(messages.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !messages.shown.empty(); }));
  }
  // The mutex has been released by now, so a check that wrongly got as far as the dialog would not
  // be stuck on this thread's own lock.
  EXPECT_EQ(show(check_with(updates, true)), "busy");
  {
    std::lock_guard lock(messages.mutex);
    // Changed under the mutex and then announced, so the waiting thread cannot miss it between
    // testing the condition and going to sleep.
    messages.hold = false;
    messages.changed.notify_all();
  }
  // After the join the other thread has finished writing first, so it can be read without a lock.
  asking.join();
  EXPECT_EQ(first, "declined");
  // Once the first check is over, the same Updates accept a new one.
  EXPECT_NE(show(check_with(updates, true)), "busy");
}

}  // namespace
}  // namespace shell
