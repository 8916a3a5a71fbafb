#pragma once
// Managed state: one shared instance per type, registered once at start-up and looked up by type
// by commands and handlers from any thread.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(m_mutex);
    if (!m_states.emplace(std::type_index(typeid(T)), std::move(state)).second) {
      std::fputs("managed state registered twice\n", stderr);
      std::abort();
    }
  }

  // Looking up a state that was never registered is a program fault.
  template <typename T>
  T& get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    if (it == m_states.end()) {
      std::fputs("managed state looked up before it exists\n", stderr);
      std::abort();
    }
    return *static_cast<T*>(it->second.get());
  }

  template <typename T>
  bool has() const {
    std::lock_guard lock(m_mutex);
    return m_states.count(std::type_index(typeid(T))) != 0;
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace shell
