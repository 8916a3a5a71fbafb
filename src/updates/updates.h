#pragma once
// Whether this build can update itself, and the person's choice of automatic checks.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace shell {

struct UpdateConfig;

struct Feed {
  std::string endpoint;
  std::string pubkey;
  bool automatic = false;
};

struct Prefs {
  std::optional<bool> automatic;  // "auto"; nothing when the person has not chosen
};

// The feed is usable with an "https://" endpoint and a key that is not blank.
std::optional<Feed> usable_feed(const std::optional<UpdateConfig>& config);
// updates.json; anything unreadable means no choice.
Prefs parse_prefs(std::string_view text);

class Updates {
 public:
  Updates(std::optional<Feed> feed, std::optional<std::string> prefs_path);

  const std::optional<Feed>& feed() const { return m_feed; }
  // The setting in effect: the person's choice, else the build's default; off without a feed.
  bool automatic() const;

  // {"available":..,"auto":..}, as the update commands answer.
  Json status() const;
  // Records the person's choice and keeps it in updates.json (failures to write are ignored:
  // the choice still holds for this run). Answers the status after the change.
  Json set_automatic(bool on);

  // Only one update check runs at a time: false when another one already does.
  bool begin_check();
  void end_check();

 private:
  std::optional<Feed> m_feed;
  std::optional<std::string> m_prefs_path;
  mutable std::mutex m_prefs_mutex;
  Prefs m_prefs;
  std::mutex m_busy_mutex;
  bool m_busy = false;
};

}  // namespace shell
