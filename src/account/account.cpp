/*
 * Keeps one account status and one flow counter, each under its own mutex, and turns status
 * changes into scripts handed to the desktop's broadcast. A sign-in takes a number from
 * next_flow() and passes it along with its waits and its publish_for() calls, so a newer number
 * ends the older work and makes its results fall away. The token is read from the store on demand
 * and is not cached here. Where both locks are needed, the flow lock is taken before the status
 * lock.
 */
#include "account/account.h"

#include <cstdlib>

#include "base/fd.h"
#include "base/text.h"
#include "base/url.h"

namespace shell {

Json AccountStatus::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["state"] = state;
  out["user"] = user ? *user : Json(nullptr);
  out["code"] = text_or_null(code);
  out["verificationUri"] = text_or_null(verification_uri);
  out["expiresAt"] = expires_at ? Json(*expires_at) : Json(nullptr);
  out["reason"] = text_or_null(reason);
  out["message"] = text_or_null(message);
  return out;
}

AccountStatus AccountStatus::with_state(std::string state) {
  AccountStatus s;
  s.state = std::move(state);
  return s;
}

AccountStatus AccountStatus::signed_out(std::string reason, std::string message) {
  AccountStatus s = with_state("signed_out");
  s.reason = std::move(reason);
  s.message = std::move(message);
  return s;
}

// In a page that has not defined the function, the `&&` ends the script early, so a broadcast does
// nothing there instead of throwing.
std::string account_script(const AccountStatus& status) {
  // The JSON goes in as an object literal; the writer escapes quotes and line breaks.
  return "window.__qsDesktopAccount&&window.__qsDesktopAccount(" + to_json_text(status.to_json()) + ")";
}

std::string host_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    // A variable that is not valid UTF-8 is passed over for the next source.
    if (const char* v = std::getenv(var); v && is_valid_utf8(v)) return v;
  }
  return read_file("/etc/hostname").value_or("");
}

// Trims blanks, the newline that ends /etc/hostname included, then keeps the first 40 ASCII
// letters, digits, dashes and dots. With the display name "App", the host "my_pc" gives "App
// (mypc)", and a host with none of these characters gives "App" alone.
std::string device_label(std::string_view display_name, std::string_view host) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!host.empty() && is_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_space(host.back())) host.remove_suffix(1);
  std::string kept;
  for (char c : host) {
    if (kept.size() == 40) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      kept += c;
    }
  }
  if (kept.empty()) return std::string(display_name);
  return std::string(display_name) + " (" + kept + ")";
}

std::string service_host(std::string_view base_url) {
  const auto url = parse_url(base_url);
  return url ? url->host_and_port() : std::string(base_url);
}

// m_host is worked out from m_settings, because the parameter has been moved from by then; this
// relies on m_settings being declared before m_host.
Account::Account(AccountSettings settings, std::unique_ptr<TokenStore> store, AccountDesktop desktop)
    : m_settings(std::move(settings)),
      m_host(service_host(m_settings.base_url)),
      m_store(std::move(store)),
      m_desktop(std::move(desktop)) {
  m_status.state = m_settings.enabled ? "unknown" : "off";
}

// The shell's account lasts for the whole run; only tests end one, and its polls with it.
Account::~Account() { next_flow(); }

Result<> Account::build_window() const {
  // Calling an empty std::function would throw, so a desktop without one gives an error result
  // instead.
  if (!m_desktop.build_window) return fail("no window system");
  return m_desktop.build_window();
}

// Returns a copy that may be out of date as soon as the lock is released. Code that acts on it
// later has to have the state checked again under the lock, as publish_user() and
// resolve_unknown() do.
AccountStatus Account::snapshot() const {
  std::lock_guard lock(m_status_mutex);
  return m_status;
}

// Under the status lock, so that the windows hear of changes in the order they were made. The
// broadcast only hands the script to the event loop.
void Account::set_and_tell(AccountStatus status) {
  m_status = std::move(status);
  if (m_desktop.broadcast) m_desktop.broadcast(account_script(m_status));
}

// Replaces whatever status stands, without looking at the flow; a sign-in in progress goes through
// publish_for() instead.
void Account::publish(AccountStatus status) {
  std::lock_guard lock(m_status_mutex);
  set_and_tell(std::move(status));
}

AccountStatus Account::resolve_unknown(const AccountStatus& resolved) {
  std::lock_guard lock(m_status_mutex);
  if (m_status.state == "unknown") m_status = resolved;
  return m_status;
}

AccountStatus Account::publish_user(const Json& user) {
  std::lock_guard lock(m_status_mutex);
  // The user was looked up without the lock, so the state is checked again here: a sign-out in
  // between must not get its user back, and of two look-ups that race the first to arrive stands.
  if (m_status.state != "signed_in" || m_status.user) return m_status;
  AccountStatus now = m_status;
  now.user = user;
  set_and_tell(std::move(now));
  return m_status;
}

std::uint64_t Account::next_flow() {
  std::uint64_t flow;
  {
    std::lock_guard lock(m_flow_mutex);
    // Changed under the mutex so that a waiter cannot miss it between testing the number and going
    // to sleep. The first flow is 1.
    flow = ++m_flow;
  }
  m_flow_ended.notify_all();
  return flow;
}

bool Account::wait_while_current(std::uint64_t flow, std::chrono::steady_clock::duration wait) const {
  std::unique_lock lock(m_flow_mutex);
  // The predicate filters out spurious wake-ups. The wait ends on a new flow or on the timeout,
  // and the comparison below, still under the lock, tells the two apart.
  m_flow_ended.wait_for(lock, wait, [&] { return m_flow != flow; });
  return m_flow == flow;
}

bool Account::is_current(std::uint64_t flow) const {
  std::lock_guard lock(m_flow_mutex);
  return m_flow == flow;
}

// next_flow() needs the same flow lock, so a cancel either comes first and this returns false, or
// comes afterwards and its own publish() replaces this status.
bool Account::publish_for(std::uint64_t flow, AccountStatus status) {
  // Held while the status changes, so that no newer flow can begin in between.
  std::lock_guard flow_lock(m_flow_mutex);
  if (m_flow != flow) return false;
  std::lock_guard lock(m_status_mutex);
  set_and_tell(std::move(status));
  return true;
}

std::optional<std::string> Account::read_token() const {
  std::optional<std::string> stored = m_store->read();
  if (!stored || stored->size() < 4 || !stored->starts_with(m_settings.token_prefix)) return std::nullopt;
  return stored;
}

Result<> Account::store_token(const std::string& token) const { return m_store->write(token); }

void Account::forget_token() const { m_store->erase(); }

bool Account::forget_token_if(const std::string& token) const {
  // An empty store reads as no value, which is unequal to `token`, so the answer is then false.
  if (read_token() != token) return false;
  forget_token();
  return true;
}

bool Account::revoke(const std::string& token) {
  // Requests that carried the same token may be refused together: the first forgets it and tells
  // the windows, and a later one finds it gone and changes nothing.
  if (!forget_token_if(token)) return false;
  publish(AccountStatus::signed_out("revoked", "This computer was signed out on " + m_host +
                                                   ". Sign in again to use your cloud drawings; nothing on this "
                                                   "computer was lost."));
  return true;
}

}  // namespace shell
