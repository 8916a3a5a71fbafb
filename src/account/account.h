#pragma once
// The computer's account with the web service: the status every page sees, the stored token and
// the service calls made with it. At start-up the state is "unknown" (or "off" in a build without
// sign-in); nothing is read from the credential store and nothing is sent.
//
// The token never leaves this module: no status, command result or script carries it, and it
// is written nowhere but the credential store.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/kept_secret.h"
#include "base/owned_threads.h"
#include "base/result.h"

namespace shell {

// The record every page sees.
struct AccountStatus {
  std::string state;
  std::optional<Json> user;
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> reason;
  std::optional<std::string> message;

  // Compact-serialisable, with every key present in the order pages rely on.
  Json to_json() const;
  static AccountStatus with_state(std::string state);
  // "signed_out" with why and what to tell the person.
  static AccountStatus signed_out(std::string reason, std::string message);
};

// The name under which this computer signs in: the display name, and the host name in brackets
// when there is one. `host` is what the environment or /etc/hostname gave.
std::string device_label(std::string_view display_name, std::string_view host);
// The host name from COMPUTERNAME, HOSTNAME or /etc/hostname.
std::string host_name();

// The host of a base URL: "https://sync.example" gives "sync.example", "https://sync.example:8443"
// "sync.example:8443". A base URL that does not parse is given back whole.
std::string service_host(std::string_view base_url);

// The script that hands a status to a page's bridge.
std::string account_script(const AccountStatus& status);

// How long storing the token may wait for the person, for example to unlock the keyring.
inline constexpr std::chrono::seconds kStoreWait{30};

// The desktop's credential store, holding at most one item for the account.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored secret as it is; nothing when there is none or the store cannot be reached.
  virtual std::optional<std::string> read() = 0;
  // Fails with "no credential store", or "credential store: " and the store's description. A
  // store that waits for the person (to unlock it) gives up after kStoreWait.
  virtual Result<> write(const std::string& secret) = 0;
  // Failures, a missing item included, are ignored.
  virtual void erase() = 0;
};

// The Secret Service item found by service = `store_service`, username = `host`, target =
// "default", in the default collection.
std::unique_ptr<TokenStore> secret_service_store(std::string store_service, std::string host);

// Another secret of the program in the Secret Service, found by service, username and target,
// and shown to the person with `label`.
std::unique_ptr<KeptSecret> secret_service_secret(std::string service, std::string username, std::string target,
                                                  std::string label);

// What the account needs from the desktop.
struct AccountDesktop {
  // Runs a script in every open window, from any thread, without waiting for it.
  std::function<void(const std::string& script)> broadcast;
  // Builds the sign-in window (main thread).
  std::function<Result<>()> build_window;
};

struct AccountSettings {
  std::string base_url;       // "https://" and the service host, no trailing slash
  std::string store_service;  // the application identifier
  std::string token_prefix;   // the four characters every user token begins with
  std::string device_label;
  bool enabled = true;
};

class Account {
 public:
  Account(AccountSettings settings, std::unique_ptr<TokenStore> store, AccountDesktop desktop);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string& base_url() const { return m_settings.base_url; }
  // The service host alone, as the messages name it.
  const std::string& host() const { return m_host; }
  const std::string& device_label() const { return m_settings.device_label; }
  bool enabled() const { return m_settings.enabled; }

  AccountStatus snapshot() const;
  // Replaces the status and tells every window.
  void publish(AccountStatus status);
  // Resolves "unknown" into `resolved` without telling the windows; a status that changed in the
  // meantime is kept. The status that stands afterwards.
  AccountStatus resolve_unknown(const AccountStatus& resolved);
  // Fills in the user of a "signed_in" status that has none yet, and tells every window; a
  // status that changed in the meantime is kept. The status that stands afterwards.
  AccountStatus publish_user(const Json& user);

  // A new sign-in, a cancel or a sign-out begins a new flow; the flow before it is over.
  std::uint64_t next_flow();
  bool is_current(std::uint64_t flow) const;
  // Waits for `wait`, or less when `flow` ends meanwhile. Whether it is still the current one.
  bool wait_while_current(std::uint64_t flow, std::chrono::steady_clock::duration wait) const;
  // Publishes `status` only while `flow` is still the current one: a sign-in that another
  // sign-in, a cancel or a sign-out overtook changes nothing. Whether it was published.
  bool publish_for(std::uint64_t flow, AccountStatus status);
  // Runs a sign-in's poll on a thread of the account's own. The poll must end when its flow does:
  // an account that goes away ends the current flow and waits for its polls.
  void run_poll(std::function<void()> poll) { m_polls.start(std::move(poll)); }
  // Waits for the polls, which end once their flow has (next_flow()): for the end of the run.
  void join_polls() { m_polls.join(); }

  // The stored token, when the stored value is one (long enough, with the user-token prefix).
  std::optional<std::string> read_token() const;
  Result<> store_token(const std::string& token) const;
  void forget_token() const;
  // Forgets the stored token only when it is `token`. Whether it did.
  bool forget_token_if(const std::string& token) const;
  // The service no longer accepts `token`: forget it and tell every window. A token stored since
  // (a sign-in while the refused request was under way) stays. Whether it was forgotten.
  bool revoke(const std::string& token);

  Result<> build_window() const;

 private:
  void set_and_tell(AccountStatus status);  // under m_status_mutex

  AccountSettings m_settings;
  std::string m_host;
  std::unique_ptr<TokenStore> m_store;
  AccountDesktop m_desktop;
  mutable std::mutex m_status_mutex;
  AccountStatus m_status;
  mutable std::mutex m_flow_mutex;
  mutable std::condition_variable m_flow_ended;
  std::uint64_t m_flow = 0;
  OwnedThreads m_polls;  // last: polls use everything above
};

}  // namespace shell
