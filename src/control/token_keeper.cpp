/*
 * Decides which token this run uses and when it is written to the credential store. A Change takes
 * the token from the store or makes one, replaces it when asked, and saves it once its port is
 * known. Each step copies the state out or edits it under a short lock, and the store is called
 * between those steps. The Keeping value steers the saving: Withheld and NoStore stop it.
 */
#include "control/token_keeper.h"

#include <charconv>
#include <cstdio>

#include "control/token.h"

namespace shell {

std::optional<KeptEndpoint> parse_kept_endpoint(std::string_view text) {
  const size_t space = text.find(' ');
  KeptEndpoint kept{std::string(text.substr(0, space)), std::nullopt};
  if (!control::is_token(kept.token)) return std::nullopt;
  if (space == std::string_view::npos) {
    kept.port = control::kFirstPort;
    return kept;
  }
  // Anything but a port of the endpoint's range: the token stands, and the port is chosen again.
  const std::string_view digits = text.substr(space + 1);
  std::uint16_t port = 0;  // unsigned: no sign taken
  const auto [stop, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be a number in range: 47615 to 47634 pass, while "47635", "47620x" and the
  // overflowing "70000" leave the port empty.
  if (err == std::errc() && stop == digits.data() + digits.size() && port >= control::kFirstPort &&
      port < control::kFirstPort + control::kPorts) {
    kept.port = port;
  }
  return kept;
}

std::string kept_endpoint_text(const std::string& token, std::uint16_t port) {
  return token + " " + std::to_string(port);
}

namespace control {

namespace {

void say_not_kept(const std::string& why) {
  std::fprintf(stderr, "Tessarin desktop shell: the control token is for this run only: %s\n", why.c_str());
}

}  // namespace

TokenKeeper::TokenKeeper(std::unique_ptr<KeptSecret> store) : m_store(std::move(store)) {
  if (!m_store) {
    m_state.keeping = Keeping::NoStore;
    m_state.why = "no credential store";
  }
}

TokenState TokenKeeper::state() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

Result<std::string> TokenKeeper::Change::token() {
  TokenState now = m_keeper.state();
  if (!now.token.empty()) return now.token;
  if (m_keeper.m_store) {
    auto kept = m_keeper.m_store->load();
    if (!kept) {
      say_not_kept(kept.error());
      // `now` is a local copy, so this reaches the shared state only together with the new token
      // below. Withheld then makes save() return early, which leaves the unread stored token in
      // place.
      now.keeping = Keeping::Withheld;
      now.why = kept.error();
    } else if (*kept) {
      if (auto parsed = parse_kept_endpoint(**kept)) {
        m_keeper.update([&](TokenState& state) {
          state.token = parsed->token;
          state.port = parsed->port;
          state.keeping = Keeping::Kept;
          state.why.clear();
        });
        return parsed->token;
      }
    }
  }
  // Also reached when the store is empty or its text does not parse; keeping is then still
  // Unsaved, so give_out_at will save the new token.
  std::string made = SHELL_TRY(make_token());
  m_keeper.update([&](TokenState& state) {
    state.token = made;
    state.keeping = now.keeping;
    state.why = now.why;
  });
  return made;
}

Result<std::string> TokenKeeper::Change::replace_held(std::string by) {
  std::string made = SHELL_TRY(make_token());
  m_keeper.update([&](TokenState& state) {
    state.old_tokens.push_back(state.token);
    state.token = made;
    // Kept once it has its new port; a store left alone stays alone.
    if (state.keeping == Keeping::Kept) state.keeping = Keeping::Unsaved;
    Json moved = Json::object();
    // state.port still holds the old port here and keeps it until give_out_at sets the new one.
    moved["from"] = state.port ? Json(*state.port) : Json();
    moved["by"] = std::move(by);
    state.moved = std::move(moved);
  });
  return made;
}

void TokenKeeper::Change::give_out_at(std::uint16_t port) {
  bool changed = false;
  m_keeper.update([&](TokenState& state) {
    // Compared before the port is overwritten. A token kept with 47615 and given out there again
    // needs no write; given out at 47616 it does.
    changed = state.port != port || state.keeping != Keeping::Kept;
    state.port = port;
  });
  // Outside the update, because save() calls state(), which takes the m_mutex that update holds.
  if (changed) save();
}

Result<std::string> TokenKeeper::Change::renew() {
  (void)token();  // the first use's port, which the new token keeps
  std::string made = SHELL_TRY(make_token());
  m_keeper.update([&](TokenState& state) {
    if (!state.token.empty()) state.old_tokens.push_back(state.token);
    // With four old tokens already remembered, the fifth pushes out the oldest, at the front.
    if (state.old_tokens.size() > 4) state.old_tokens.erase(state.old_tokens.begin());
    state.token = made;
    state.moved.reset();
    // The person asked for a new token: the store takes it if it can.
    if (state.keeping != Keeping::NoStore) {
      // This lifts an earlier Withheld, which would otherwise make save() return without trying
      // the store.
      state.keeping = Keeping::Unsaved;
      state.why.clear();
    }
  });
  save();
  const TokenState now = m_keeper.state();
  // Withheld can only come from the save just made. With no store at all the call still succeeds,
  // and the token lasts for this run.
  if (now.keeping == Keeping::Withheld) {
    return fail("the new token works until the program ends, but it could not be kept: " + now.why);
  }
  return made;
}

void TokenKeeper::Change::save() {
  const TokenState now = m_keeper.state();
  if (now.keeping == Keeping::NoStore || now.keeping == Keeping::Withheld) return;
  // Without a port the bare token is written, which parse_kept_endpoint reads back as given out
  // with the first port.
  const Result<> saved = m_keeper.m_store->save(now.port ? kept_endpoint_text(now.token, *now.port) : now.token);
  if (!saved) say_not_kept(saved.error());
  m_keeper.update([&](TokenState& state) {
    state.keeping = saved ? Keeping::Kept : Keeping::Withheld;
    state.why = saved ? std::string() : saved.error();
  });
}

}  // namespace control
}  // namespace shell
