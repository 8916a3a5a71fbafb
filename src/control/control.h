#pragma once
// The local control endpoint for outside tools. At start-up it has no token, no running endpoint
// and no pending answers.

#include <mutex>
#include <optional>
#include <string>

namespace shell {

class Control {
 public:
  Control() = default;

 private:
  std::mutex m_mutex;
  std::optional<std::string> m_token;
};

}  // namespace shell
