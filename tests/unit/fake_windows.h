#pragma once
// The desktop's windows as commands see them, for tests: a table by label (the main window open
// to begin with), and a record of what was asked of them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host.h"

namespace shell::testing_support {

class FakeWindows : public WindowOps {
 public:
  struct Win {
    std::string title;
    bool focused = false;
    std::optional<WindowGeometry> geometry;
    std::optional<bool> fullscreen = false;  // nothing: the window system does not say
  };
  std::map<std::string, Win, std::less<>> windows{{"main", {}}};
  std::vector<Rect> screens{{0, 0, 1920, 1080}};
  // What the window system answers when asked to bring a window forward, when it refuses.
  std::optional<std::string> refuse_focus;

  std::vector<std::string> presented;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, bool>> fullscreen_calls;
  std::vector<std::pair<std::string, std::string>> scripts;  // label, script

  bool exists(std::string_view label) override { return find(label) != nullptr; }
  std::optional<bool> is_fullscreen(std::string_view label) override {
    const Win* w = find(label);
    return w ? w->fullscreen : std::nullopt;
  }
  Result<> set_fullscreen(std::string_view label, bool on) override {
    fullscreen_calls.emplace_back(label, on);
    return {};
  }
  Result<> close(std::string_view label) override {
    closed.emplace_back(label);
    return {};
  }
  Result<> present(std::string_view label) override {
    if (!exists(label)) return fail("no such window");
    presented.emplace_back(label);
    if (refuse_focus) return fail(*refuse_focus);
    return {};
  }
  Result<> eval(std::string_view label, std::string script) override {
    scripts.emplace_back(label, std::move(script));
    return {};
  }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows) out.push_back(label);
    return out;
  }
  std::optional<std::string> title(std::string_view label) override {
    const Win* w = find(label);
    return w ? std::optional(w->title) : std::nullopt;
  }
  std::optional<bool> is_focused(std::string_view label) override {
    const Win* w = find(label);
    return w ? std::optional(w->focused) : std::nullopt;
  }
  std::optional<WindowGeometry> geometry(std::string_view label) override {
    const Win* w = find(label);
    return w ? w->geometry : std::nullopt;
  }
  std::vector<Rect> monitors() override { return screens; }

 private:
  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
};

}  // namespace shell::testing_support
