#pragma once
// The rules of the proxy to the service's sync API, apart from the request itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/host.h"
#include "base/json.h"

namespace shell {

// The most a cloud answer's body may hold.
inline constexpr std::size_t kCloudBodyCap = 200 * 1024 * 1024;
// The most that all cloud answers in flight may hold together, from their first byte until the
// page has them. An answer that would go past it waits up to kCloudRoomWait for room; an answer
// that announces its length waits for all of it before its first byte.
inline constexpr std::size_t kCloudRepliesCap = 512 * 1024 * 1024;
inline constexpr std::chrono::seconds kCloudRoomWait{30};

class ByteBudget;
// What the cloud answers in flight hold, counted against kCloudRepliesCap.
ByteBudget& cloud_replies();

// Tab and the visible ASCII characters with space: what a request header may carry.
bool is_header_text(std::string_view text);

// Whether a page may reach this path (and query) of the service: the sync API and the user
// look-up, with nothing that could climb out of them.
bool cloud_path_allowed(std::string_view path);

// The answer headers a page gets: content type, the service's version and digest, the back-off
// hint. Lower-case names, the first value of each, valid header text only.
Json kept_headers(const HeaderList& headers);

// The start of a framed reply: the status (2 bytes), the header object's length (4 bytes), both
// big-endian, and the header object. The body follows it.
std::string reply_prefix(int status, const Json& headers);

// The room an answer's body takes in the budget before its first byte: what its Content-Length
// announces, or the largest body when it announces none, an unreadable length or more than that.
std::size_t cloud_body_room(const std::string* content_length);

// Whether a 401 answer's body names a token the service will not take again.
bool is_dead_token_answer(int status, const Json& body);

}  // namespace shell
