#pragma once
// The suite edition's window state: the hub, the application windows it opens and where each
// application's window was last placed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct Place {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool maximized = false;
};

// places.json: every place needs all five members; anything else gives no places.
std::map<std::string, Place> parse_places(std::string_view text);

class Suite {
 public:
  Suite(std::string root, bool suite, std::optional<std::string> places_path);

  const std::string& root() const { return m_root; }
  bool is_suite() const { return m_suite; }

  // Takes the paths queued for a window at its opening; empty when there are none.
  std::vector<std::string> take_pending(const std::string& label);

 private:
  std::string m_root;
  bool m_suite;
  std::optional<std::string> m_places_path;
  std::atomic<std::uint32_t> m_counter{1};
  std::mutex m_pending_mutex;
  std::map<std::string, std::vector<std::string>> m_pending;
  std::mutex m_places_mutex;
  std::map<std::string, Place> m_places;
};

}  // namespace shell
