#include "account/account.h"

#include <cstdlib>

#include "base/fd.h"
#include "base/text.h"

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

std::string host_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(var); v && is_valid_utf8(v)) return v;
  }
  return read_file("/etc/hostname").value_or("");
}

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

Account::Account(std::string base_url, std::string store_service, std::string device_label, bool enabled)
    : m_base_url(std::move(base_url)),
      m_store_service(std::move(store_service)),
      m_device_label(std::move(device_label)),
      m_enabled(enabled) {
  m_status.state = enabled ? "unknown" : "off";
}

AccountStatus Account::status() const {
  std::lock_guard lock(m_status_mutex);
  return m_status;
}

}  // namespace shell
