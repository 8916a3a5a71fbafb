#pragma once
// The shell's own widgets as a screen reader finds them: through AT-SPI, on the test desktop's
// accessibility bus. A window's page is left out (it is another process's tree).

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct Accessible {
  std::string role;  // AT-SPI's role name: "label", "menu item", ...
  std::string name;
  bool sensitive = false;
  bool showing = false;
};

// Every accessible of the process's widgets, depth first; nothing when it has none on the bus.
std::vector<Accessible> accessibles_of(pid_t pid);
// Activates the first showing accessible of the process with this role and name, as a screen
// reader's user does (its first action: a menu item's "click"); whether there was one.
bool activate(pid_t pid, const std::string& role, const std::string& name);

}  // namespace e2e
