#pragma once
// Calls to the web service, and the rules for reading its answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http.h"

namespace shell {

// A request to the service with the client's fixed settings; its answer is read as JSON
// (at most the JSON cap; an overlong body counts as null).
net::Request service_request(const Account& account, std::string method, std::string_view path);

// GET /api/v1/me: {"name", "email"} of the signed-in person, copied from the answer. Fails with
// the transport's description or the status number.
Result<Json> fetch_user(const Account& account, const std::string& token);
// POST /api/v1/logout: whether the service let the token go (below 300, or 401: it no longer
// knows it).
bool server_logout(const Account& account, const std::string& token);

// A whole, non-negative JSON number.
std::optional<std::uint64_t> whole_number(const Json& value);
// The member `key` of an object, or null.
const Json& member(const Json& object, std::string_view key);

// What the device-code answer gives the sign-in.
struct DeviceCode {
  std::string device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t lifetime = 600;  // seconds
  std::uint64_t interval = 5;    // seconds, at least 1
};
// Nothing when the answer carries no device code.
std::optional<DeviceCode> read_device_code(int status, const Json& body);

// Whether `uri` is one of the service's own addresses: on the origin of the base URL (the same
// scheme, host and port, no user information; see is_url_of_origin). Only visible ASCII: a space
// or a control character could change what the desktop's opener does with it.
bool is_service_address(std::string_view uri, std::string_view base_url);

// The longest a code is shown and polled for: device codes live minutes (RFC 8628's example is
// 1,800 seconds); a longer lifetime from the service would keep a sign-in waiting for months.
inline constexpr std::uint64_t kMaxCodeLifetime = 60 * 60;

// The longest wait between two polls. Larger values from the service would only make the poll
// sleep past any code's lifetime (and overflow the clock's arithmetic).
inline constexpr std::uint64_t kMaxInterval = 24 * 60 * 60;

// What the poll does after one answer to the token request.
struct PollStep {
  enum class Kind { Wait, Complete, End };
  Kind kind = Kind::Wait;
  std::uint64_t interval = 0;  // Wait: the next interval
  std::string reason;          // End
  std::string message;
};
PollStep poll_step(int status, const Json& body, std::uint64_t interval);

inline constexpr std::string_view kExpiredMessage = "The code ran out before it was approved. Ask for a new one.";

// Keeps only the characters a user code may carry into the approval address.
std::string filter_user_code(std::string_view code);

}  // namespace shell
