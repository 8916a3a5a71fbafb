/*
 * Keeps the update settings: the feed, the person's saved choice and the flag that admits one
 * check at a time. The constructor loads the choice once; later changes go to memory and then to
 * disk, and the effective setting is worked out on demand. The choice and the flag have separate
 * mutexes, so neither waits for the other.
 */
#include "updates/updates.h"

#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/write_atomic.h"
#include "config/config.h"

namespace shell {
namespace {

bool is_unicode_space(std::string_view s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return *len = 1, true;
  // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // `at` gives 0 past the end, so a sequence cut short matches nothing.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return *len = 2, true;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return *len = 3, true;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return *len = 3, true;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return *len = 3, true;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return *len = 3, true;
  return false;
}

// Steps over whole UTF-8 sequences. An empty text counts as blank, so usable_feed refuses an empty
// key.
bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (!is_unicode_space(s, i, &len)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<Feed> usable_feed(const std::optional<UpdateConfig>& config) {
  if (!config) return std::nullopt;
  if (config->endpoint.size() < 8 || !config->endpoint.starts_with("https://") || is_blank(config->pubkey)) {
    return std::nullopt;
  }
  return Feed{config->endpoint, config->pubkey, config->automatic};
}

Prefs parse_prefs(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return {};
  const Json* value = nullptr;
  // Two shapes are read: {"auto":true} and the one-element array [true]. A repeated "auto" or a
  // value that is not a boolean counts as no choice.
  if (doc->value.is_object()) {
    if (doc->has_duplicate("", "auto")) return {};
    auto it = doc->value.find("auto");
    if (it == doc->value.end()) return {};
    value = &*it;
  } else if (doc->value.is_array() && doc->value.size() == 1) {
    value = &doc->value[0];
  } else {
    return {};
  }
  if (value->is_boolean()) return Prefs{value->get<bool>()};
  return {};
}

Updates::Updates(std::optional<Feed> feed, std::optional<std::string> prefs_path)
    : m_feed(std::move(feed)), m_prefs_path(std::move(prefs_path)) {
  if (!m_prefs_path) return;
  const auto text = load_state_file(*m_prefs_path, kSmallStateFileLimit);
  // What is there and is not read stays as it is: the choice made in this run is not kept.
  if (!text) m_prefs_path.reset();
  if (text && *text) m_prefs = parse_prefs(**text);
}

bool Updates::automatic() const {
  if (!m_feed) return false;
  std::lock_guard lock(m_prefs_mutex);
  return m_prefs.automatic.value_or(m_feed->automatic);
}

Json Updates::status() const {
  Json out = Json::object();
  out["available"] = m_feed.has_value();
  out["auto"] = automatic();
  return out;
}

Json Updates::set_automatic(bool on) {
  {
    // The inner scope releases the mutex before status(), which locks it again through
    // automatic(); std::mutex is not recursive, so holding it there would deadlock.
    std::lock_guard lock(m_prefs_mutex);
    m_prefs.automatic = on;
    if (m_prefs_path) {
      // Replaced in one step, so a crash part-way never loses the choice already on disk. A
      // choice that cannot be saved still holds for this run.
      (void)save_file(*m_prefs_path, on ? std::string_view(R"({"auto":true})") : R"({"auto":false})");
    }
  }
  return status();
}

// The test and the change happen under one lock, so two callers cannot both get true. Whoever gets
// true must call end_check, or later checks stay refused.
bool Updates::begin_check() {
  std::lock_guard lock(m_busy_mutex);
  if (m_busy) return false;
  m_busy = true;
  return true;
}

void Updates::end_check() {
  std::lock_guard lock(m_busy_mutex);
  m_busy = false;
}

}  // namespace shell
