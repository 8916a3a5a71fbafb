/*
 * Reads a JSON update answer and decides whether it offers something newer than the running
 * version. read_release drives the work: it checks the common members, compares versions, then
 * hands either the matching platform entry or the whole object to package for the URL and
 * signature. Errors travel back as text, while an empty optional means there is nothing to
 * install. The URL, time and placeholder helpers keep no state and depend only on their arguments.
 */
#include "updates/feed.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/json.h"
#include "base/url.h"

namespace shell {
namespace {

// The search resumes after the inserted text, so a value that contains the pattern is not expanded
// again. `from` must not be empty: an empty pattern matches at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Exactly `n` decimal digits at `at`.
bool digits(std::string_view s, size_t at, size_t n, int* value) {
  if (at + n > s.size()) return false;
  const char* first = s.data() + at;
  const char* last = first + n;
  unsigned v = 0;
  // Parsing into an unsigned refuses a sign, and the end check refuses a partial match: "1a" stops
  // after one character, so it is not two digits.
  const auto [end, error] = std::from_chars(first, last, v);
  if (error != std::errc() || end != last) return false;
  *value = static_cast<int>(v);
  return true;
}

// `month` must be 1 to 12, because it indexes the table; is_rfc3339 checks that first. By the leap
// rule 2000 has a 29 February and 1900 has not.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<size_t>(month - 1)];
}

// A member that must be text when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(where) + " has a \"" + key + "\" that is not text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<Release> package(const Json& obj, std::string_view where) {
  Release release;
  // Both members are required; the version stays empty here and read_release fills it in.
  for (auto [key, out] : {std::pair{"url", &release.url}, std::pair{"signature", &release.signature}}) {
    std::optional<std::string> value = SHELL_TRY(optional_text(obj, key, where));
    if (!value) return fail(std::string(where) + " has no \"" + key + "\"");
    *out = std::move(*value);
  }
  if (!is_web_url(release.url)) return fail(std::string(where) + " has a \"url\" that is not a web address");
  return release;
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

bool is_valid_url(std::string_view text) { return parse_url(text).has_value(); }

bool is_web_url(std::string_view text) {
  const auto url = parse_url(text);
  return url && (url->scheme == "https" || url->scheme == "http");
}

std::string fill_placeholders(std::string_view endpoint, const FeedTarget& target) {
  std::string out(endpoint);
  // The opening and closing braces must share one spelling: "%7b%7barch%7d%7d" is replaced, while
  // "%7B%7Barch%7d%7d" stays as it is.
  for (auto [open, close] : {std::pair{"{{", "}}"}, std::pair{"%7B%7B", "%7D%7D"}, std::pair{"%7b%7b", "%7d%7d"}}) {
    const std::string o = open, c = close;
    replace_all(out, o + "current_version" + c, target.version);
    replace_all(out, o + "target" + c, target.os);
    replace_all(out, o + "arch" + c, target.arch);
    replace_all(out, o + "bundle_type" + c, target.bundle);
  }
  return out;
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must precede the fixed indexes: date and time take 19 characters and the zone
  // at least one, hence 20. It also makes the read at index 19 below valid.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  size_t at = 19;
  if (s[at] == '.') {
    const size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int off_hour, off_minute;
  // An offset such as "+05:30" is six characters, so the exact length test both refuses trailing
  // text and guards the reads after it.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, &off_hour) && s[at + 3] == ':' &&
         digits(s, at + 4, 2, &off_minute) && off_hour <= 23 && off_minute <= 59;
}

Result<std::optional<Release>> read_release(std::string_view body, const FeedTarget& target) {
  constexpr std::string_view where = "the update feed's answer";
  auto doc = parse_json(body);
  if (!doc) return fail("the update feed's answer is not JSON: " + doc.error());
  const Json& obj = doc->value;
  if (!obj.is_object()) return fail("the update feed's answer is not a JSON object");

  const std::optional<std::string> version_text = SHELL_TRY(optional_text(obj, "version", where));
  if (!version_text) return fail("the update feed's answer has no \"version\"");
  const auto offered = parse_semver(*version_text);
  if (!offered) return fail("the update feed's version \"" + *version_text + "\" is not a semantic version");

  // Notes are only checked for their type; Release has no place for them.
  for (const char* key : {"notes", "pub_date"}) {
    const std::optional<std::string> value = SHELL_TRY(optional_text(obj, key, where));
    if (std::string_view(key) == "pub_date" && value && !is_rfc3339(*value))
      return fail("the update feed's pub_date \"" + *value + "\" is not an RFC 3339 time");
  }
  const auto platforms = obj.find("platforms");
  const bool by_platform = platforms != obj.end() && !platforms->is_null();
  if (by_platform && !platforms->is_object()) return fail("the update feed's \"platforms\" is not an object");

  const auto current = parse_semver(target.version);
  if (!current) return fail("the running version \"" + target.version + "\" is not a semantic version");
  // An equal version also counts as nothing new. Returning before the package lookup means a feed
  // that lacks this platform is no error while the program is up to date.
  if (*offered <= *current) return std::optional<Release>();

  Release found;
  if (by_platform) {
    const std::string os_arch = target.os + "-" + target.arch;
    // The most specific key comes first: "linux-x86_64-deb" is tried before "linux-x86_64". The
    // first key present is final, so a broken entry there fails instead of falling back.
    std::vector<std::string> keys;
    if (target.bundle != "unknown") keys.push_back(os_arch + "-" + target.bundle);
    keys.push_back(os_arch);
    const auto key =
        std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return platforms->contains(k); });
    if (key == keys.end()) return fail("the update feed has no package for the platform " + keys.front());
    const Json& entry = (*platforms)[*key];
    if (!entry.is_object()) return fail("the update feed's platform " + *key + " is not an object");
    found = SHELL_TRY(package(entry, "the update feed's platform " + *key));
  } else {
    found = SHELL_TRY(package(obj, where));
  }
  found.version = *version_text;
  return std::optional<Release>(std::move(found));
}

}  // namespace shell
