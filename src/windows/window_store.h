#pragma once
// Where windows were, kept across runs: one kind of store for the two files that keep it. A store
// is a JSON object with one record per name, read once, kept in memory (any thread may use it)
// and replaced in one step when saved. Each file keeps the record format its users' files
// already have: the window-state file (.window-state.json, by window label) and the suite's
// places (places.json, by application id).

#include <concepts>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "base/state_file.h"
#include "base/write_atomic.h"

namespace shell {

template <typename Record>
using Records = std::map<std::string, Record, std::less<>>;

// How a store's file writes a record: `parse` gives nothing for a record it cannot read, and
// such a record spoils the whole file.
template <typename F>
concept RecordFormat = requires(const Json& json, const typename F::Record& record) {
  { F::parse(json) } -> std::same_as<std::optional<typename F::Record>>;
  { F::encode(record) } -> std::same_as<Json>;
};

namespace window_store_detail {
// The text's top-level object; nothing when the text is not one JSON object.
std::optional<Json> parse_object(std::string_view text);
}  // namespace window_store_detail

// The records a store's file holds: none at all when it is not one JSON object or a record
// cannot be read.
template <RecordFormat F>
Records<typename F::Record> parse_records(std::string_view text) {
  auto object = window_store_detail::parse_object(text);
  if (!object) return {};
  Records<typename F::Record> records;
  for (const auto& [name, value] : object->items()) {
    auto record = F::parse(value);
    if (!record) return {};
    records[name] = std::move(*record);
  }
  return records;
}

template <RecordFormat F>
std::string records_json(const Records<typename F::Record>& records) {
  Json out = Json::object();
  for (const auto& [name, record] : records) out[name] = F::encode(record);
  return to_json_text(out);
}

template <RecordFormat F>
class WindowStore {
 public:
  using Record = typename F::Record;

  WindowStore() = default;
  explicit WindowStore(std::optional<std::string> path) { open(std::move(path)); }
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;

  // Takes the records of the file at `path` (none when it is missing or does not hold records)
  // and saves there from now on; without a path, records are kept in memory only, and so they
  // are when what is at the path is not read (see load_state_file): it stays as it is.
  void open(std::optional<std::string> path) {
    Records<Record> read;
    if (path) {
      if (auto text = load_state_file(*path, kSmallStateFileLimit); !text) {
        path.reset();
      } else if (*text) {
        read = parse_records<F>(**text);
      }
    }
    std::lock_guard lock(m_mutex);
    m_path = std::move(path);
    m_records = std::move(read);
  }

  bool contains(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    return m_records.find(name) != m_records.end();
  }

  std::optional<Record> get(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_records.find(name);
    if (it == m_records.end()) return std::nullopt;
    return it->second;
  }

  // In memory; save() writes it.
  void put(const std::string& name, Record record) {
    std::lock_guard lock(m_mutex);
    m_records[name] = std::move(record);
  }

  // Changes the record of `name` (a default one when there is none) under the store's lock.
  template <std::invocable<Record&> Change>
  void update(const std::string& name, Change&& change) {
    std::lock_guard lock(m_mutex);
    std::forward<Change>(change)(m_records[name]);
  }

  // Replaces the file with every record; nothing to do without a path. Saves run one at a
  // time, each writing the records as they are when it starts, so the last save leaves the
  // latest records whichever threads save.
  Result<> save() {
    std::lock_guard saving(m_save_mutex);
    std::string path, text;
    {
      std::lock_guard lock(m_mutex);
      if (!m_path) return {};
      path = *m_path;
      text = records_json<F>(m_records);
    }
    // Replaced in one step: a crash while writing cannot leave half a file.
    return save_file(path, text);
  }

 private:
  mutable std::mutex m_mutex;
  std::mutex m_save_mutex;
  std::optional<std::string> m_path;
  Records<Record> m_records;
};

// What the window-state file keeps of a window: its normal size and place, and its modes.
struct SavedWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool has_position = false;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  double zoom = 1.0;  // the page's zoom level

  bool operator==(const SavedWindow&) const = default;
};

// The zoom levels a window can have; a saved level outside them is no level.
inline constexpr double kMinZoom = 0.3, kMaxZoom = 3.0;

// {"width", "height", "x", "y", "maximized", "visible", "decorated", "fullscreen", "zoom"}:
// whatever a record holds is used, what it lacks keeps its default (a size of 0 is no size, a
// window never placed has no "x" and "y", and "zoom" is there only when it is not 1). Every
// record can be read.
struct WindowStateFormat {
  using Record = SavedWindow;
  static std::optional<SavedWindow> parse(const Json& value);
  static Json encode(const SavedWindow& window);
};
using WindowStateStore = WindowStore<WindowStateFormat>;

// Where an application's window was: outer position and inner size in logical pixels, so that a
// window built there comes back to the same spot at any scale factor.
struct Place {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool maximized = false;

  bool operator==(const Place&) const = default;
};

// {"x", "y", "w", "h", "maximized"}: a place needs all five, each in its type's range.
struct PlacesFormat {
  using Record = Place;
  static std::optional<Place> parse(const Json& value);
  static Json encode(const Place& place);
};
using PlacesStore = WindowStore<PlacesFormat>;

}  // namespace shell
