#pragma once
// The computer's account with the web service. At start-up the state is "unknown" (or "off" in a
// build without sign-in); nothing is read from the credential store and nothing is sent.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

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

  Json to_json() const;
};

// The name under which this computer signs in: the display name, and the host name in brackets
// when there is one. `host` is what the environment or /etc/hostname gave.
std::string device_label(std::string_view display_name, std::string_view host);
// The host name from COMPUTERNAME, HOSTNAME or /etc/hostname.
std::string host_name();

class Account {
 public:
  Account(std::string base_url, std::string store_service, std::string device_label, bool enabled);

  const std::string& base_url() const { return m_base_url; }
  const std::string& store_service() const { return m_store_service; }
  const std::string& device_label() const { return m_device_label; }
  bool enabled() const { return m_enabled; }
  AccountStatus status() const;

 private:
  std::string m_base_url;
  std::string m_store_service;
  std::string m_device_label;
  bool m_enabled;
  mutable std::mutex m_status_mutex;
  AccountStatus m_status;
  std::mutex m_flow_mutex;
  std::uint64_t m_flow = 0;
};

}  // namespace shell
