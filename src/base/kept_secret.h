#pragma once
// A secret the desktop keeps for the program between runs (on Linux desktops, an item of the
// Secret Service).

#include <optional>
#include <string>

#include "base/result.h"

namespace shell {

class KeptSecret {
 public:
  virtual ~KeptSecret() = default;
  // The secret; nothing when none is kept. Fails when the store cannot be reached or stays
  // locked, which is not the same as nothing kept: a caller must not replace what it cannot see.
  virtual Result<std::optional<std::string>> load() = 0;
  // Keeps `secret` in place of the one kept before.
  virtual Result<> save(const std::string& secret) = 0;
};

}  // namespace shell
