/*
 * Builds requests to the web service and turns its answers into values a sign-in can act on.
 * fetch_user and server_logout send their own request, while read_device_code and poll_step judge
 * a status and body already received and do no network work. Both kinds read bodies through
 * member, where an absent or misplaced field becomes null, so a malformed answer leads to a
 * default, an empty result or an error text.
 */
#include "account/service.h"

#include <algorithm>
#include <cmath>

#include "base/url.h"

namespace shell {

net::Request service_request(const Account& account, std::string method, std::string_view path) {
  net::Request request;
  request.method = std::move(method);
  request.url = account.base_url() + std::string(path);
  request.body_cap = net::json_body_cap;
  request.over_cap_drops_body = true;
  return request;
}

// The result refers into `object` or to one shared static null, so lookups can be nested without
// checks, but the object must outlive it. That is why fetch_user keeps the parsed body in a local.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

Result<Json> fetch_user(const Account& account, const std::string& token) {
  net::Request request = service_request(account, "GET", "/api/v1/me");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  const net::Response answer = SHELL_TRY(net::send(request));
  if (answer.status != 200) return fail(std::to_string(answer.status));
  const Json body = answer.json();
  const Json& user = member(member(body, "data"), "user");
  Json out = Json::object();
  out["name"] = member(user, "name");
  out["email"] = member(user, "email");
  return out;
}

bool server_logout(const Account& account, const std::string& token) {
  net::Request request = service_request(account, "POST", "/api/v1/logout");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = net::send(request);
  // A transport failure counts as not let go, the same as a 500.
  return answer && (answer->status < 300 || answer->status == 401);
}

std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    // 5.0 is a whole number; 2.5, negatives and anything beyond 64 bits are not.
    const double v = value.get<double>();
    // The bound is 2 to the power 64, the first double that no longer fits; casting it or anything
    // larger would be undefined. NaN fails the first comparison.
    if (v >= 0 && v < 18446744073709551616.0 && std::floor(v) == v) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<DeviceCode> read_device_code(int status, const Json& body) {
  if (status != 200) return std::nullopt;
  const Json& data = member(body, "data");
  const Json& device_code = member(data, "device_code");
  if (!device_code.is_string()) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json& v = member(data, key);
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  };
  DeviceCode out;
  out.device_code = device_code.get<std::string>();
  out.user_code = text("user_code");
  out.verification_uri = text("verification_uri");
  out.verification_uri_complete = text("verification_uri_complete");
  out.lifetime = std::min(whole_number(member(data, "expires_in")).value_or(600), kMaxCodeLifetime);
  // A missing or unusable interval becomes 5 and a 0 becomes 1, so the poll cannot spin without
  // pausing.
  out.interval = std::clamp<std::uint64_t>(whole_number(member(data, "interval")).value_or(5), 1, kMaxInterval);
  return out;
}

bool is_service_address(std::string_view uri, std::string_view base_url) { return is_url_of_origin(uri, base_url); }

PollStep poll_step(int status, const Json& body, std::uint64_t interval) {
  PollStep step;
  if (status == 200) {
    step.kind = PollStep::Kind::Complete;
    return step;
  }
  const Json& code_value = member(body, "code");
  const std::string code = code_value.is_string() ? code_value.get<std::string>() : "";
  auto end = [&](std::string reason, std::string message) {
    step.kind = PollStep::Kind::End;
    step.reason = std::move(reason);
    step.message = std::move(message);
    return step;
  };
  step.kind = PollStep::Kind::Wait;
  // Capping before the additions below keeps them from overflowing.
  interval = std::min(interval, kMaxInterval);
  step.interval = interval;
  if (code == "authorization_pending") return step;
  if (code == "slow_down") {
    const auto asked = whole_number(member(body, "interval"));
    // The wait grows by at least one second whatever the service asks: from 5, a request for 3
    // gives 6, a request for 20 gives 20, and no number gives 10.
    step.interval = std::min(std::max(interval + 1, asked ? *asked : interval + 5), kMaxInterval);
    return step;
  }
  if (code == "access_denied") return end("denied", "The sign-in was turned down on the website.");
  if (code == "expired_token") return end("expired", std::string(kExpiredMessage));
  // Tested after the named codes, so a 429 that carries slow_down still follows the interval the
  // service asked for.
  if (status == 429) {
    step.interval = std::min(interval + 5, kMaxInterval);
    return step;
  }
  const Json& message = member(body, "message");
  // Whatever is left ends the sign-in, a 500 without a known code included.
  return end("error", message.is_string() ? message.get<std::string>() : "The sign-in did not work. Try again.");
}

std::string filter_user_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    // Other characters are dropped, not replaced: "AB 1&-c" becomes "AB1-c", and the result may be
    // empty.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

}  // namespace shell
