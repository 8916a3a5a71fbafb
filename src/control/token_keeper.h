#pragma once
// The endpoint's token across runs: this run's token, the port it was given out with, the tokens
// it replaced, and whether the desktop's credential store has it. All of it is one state, read
// whole and changed one step at a time, so that what the hub is shown always belongs together.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/kept_secret.h"
#include "base/result.h"

namespace shell {

// Where the token lives between runs: the token, then a space and the port it was given out
// with. A bare token (kept before ports were kept) counts as given out with the first port.
struct KeptEndpoint {
  std::string token;
  std::optional<std::uint16_t> port;
};
std::optional<KeptEndpoint> parse_kept_endpoint(std::string_view text);
std::string kept_endpoint_text(const std::string& token, std::uint16_t port);

namespace control {

// The first port the endpoint tries, and how many after it.
inline constexpr std::uint16_t kFirstPort = 47615;
inline constexpr int kPorts = 20;

// Whether the store has this run's token.
enum class Keeping {
  Unsaved,   // a token the store may take but does not have yet
  Kept,      // the store has it, with its port
  Withheld,  // the store could not be read or would not take it: it is left alone this run
  NoStore,   // there is no credential store
};

struct TokenState {
  std::string token;                    // empty until the first use
  std::optional<std::uint16_t> port;    // the port the token was given out with
  std::vector<std::string> old_tokens;  // this run's replaced tokens, newest last
  Keeping keeping = Keeping::Unsaved;
  std::string why;            // why not kept, for Withheld and NoStore
  std::optional<Json> moved;  // {from, by}: the token was replaced when its port was held
};

class TokenKeeper {
 public:
  explicit TokenKeeper(std::unique_ptr<KeptSecret> store);

  // The state as it is now. Never waits for the store.
  TokenState state() const;

  // Changes come one at a time: a change holds off the others from its first look at the token
  // to its last save, while the state stays readable. The store may ask the person to unlock it
  // meanwhile.
  class Change {
   public:
    explicit Change(TokenKeeper& keeper) : m_keeper(keeper), m_lock(keeper.m_changing) {}
    // This run's token: the first use takes the kept one with its port, or makes one. A store
    // that cannot be read now (left locked) may hold the token a tool was set up with: it is
    // not replaced behind the person's back, so the new token is for this run only.
    Result<std::string> token();
    // Another program holds the token's port and may have it: a new token, kept with its new
    // port once it has one; `by` says who holds the port.
    Result<std::string> replace_held(std::string by);
    // The token was given out with `port`: kept there when the port is new or the store does not
    // have it yet.
    void give_out_at(std::uint16_t port);
    // A new token the person asked for; the store takes it if it can, and the old one stops
    // working whatever happens. Fails, with the new token in force, when the store would not
    // take it.
    Result<std::string> renew();

   private:
    void save();  // into the store, when it may take the token
    TokenKeeper& m_keeper;
    std::lock_guard<std::mutex> m_lock;
  };

 private:
  template <typename Step>
  void update(Step&& step) {
    std::lock_guard lock(m_mutex);
    step(m_state);
  }

  const std::unique_ptr<KeptSecret> m_store;
  std::mutex m_changing;
  mutable std::mutex m_mutex;  // guards m_state; never held while the store works
  TokenState m_state;
};

}  // namespace control
}  // namespace shell
