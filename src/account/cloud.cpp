/*
 * Decides what may pass between a page and the sync API. A request path is checked against an
 * allow-list before use, and an answer is reduced to a few headers and framed with its status in
 * front. Its length header decides how much room is reserved, and a 401 body is examined for codes
 * that mean the token is finished. The functions keep no state and do no I/O.
 */
#include "account/cloud.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace shell {

bool is_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool cloud_path_allowed(std::string_view path) {
  const bool inside = path.starts_with("/api/v1/sync/") || path == "/api/v1/me" || path.starts_with("/api/v1/me?");
  if (!inside) return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("#\\") != std::string_view::npos) return false;
  // Encoded dots and slashes are refused in either letter case, as they could be decoded after
  // this check. "/api/v1/sync/%2E%2e/me" passes the prefix test and holds no literal "..", and is
  // stopped here.
  const std::string lower = ascii_lower(path);
  for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
    if (lower.find(encoded) != std::string::npos) return false;
  }
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::size_t cloud_body_room(const std::string* content_length) {
  const std::optional<std::uint64_t> announced = content_length ? parse_content_length(*content_length) : std::nullopt;
  return announced && *announced <= kCloudBodyCap ? static_cast<std::size_t>(*announced) : kCloudBodyCap;
}

Json kept_headers(const HeaderList& headers) {
  static constexpr std::array<std::string_view, 4> kept = {"content-type", "x-tessarin-version", "x-tessarin-sha256",
                                                           "retry-after"};
  Json out = Json::object();
  for (std::string_view name : kept) {
    for (const auto& [n, v] : headers) {
      // A value that is not header text does not end the search, so a later valid header of the
      // same name is still found.
      if (ascii_iequals(n, name) && is_header_text(v)) {
        out[std::string(name)] = v;
        break;
      }
    }
  }
  return out;
}

std::string reply_prefix(int status, const Json& headers) {
  const std::string text = to_json_text(headers);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(6 + text.size());
  // Shifts keep the byte order independent of the machine: status 200 becomes 00 C8, and a header
  // text of 300 bytes has the length 00 00 01 2C. The text starts at offset 6.
  out += static_cast<char>((status >> 8) & 0xff);
  out += static_cast<char>(status & 0xff);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
  out += text;
  return out;
}

bool is_dead_token_answer(int status, const Json& body) {
  if (status != 401 || !body.is_object()) return false;
  auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return false;
  const auto& c = code->get_ref<const std::string&>();
  return c == "token_revoked" || c == "token_expired" || c == "invalid_token" || c == "account_inactive";
}

}  // namespace shell
