// The proxy to the service's sync API: pages name a method, a path and a body; the shell adds
// the token and hands back the status, a few headers and the body, framed as raw bytes.

#include <cerrno>
#include <memory>

#include "account/cloud.h"
#include "account/commands.h"
#include "base/blob.h"
#include "base/budget.h"
#include "base/fd.h"
#include "base/text.h"
#include "net/http.h"

namespace shell {

ByteBudget& cloud_replies() {
  static ByteBudget budget(kCloudRepliesCap);
  return budget;
}

namespace {

// A page's call, checked and turned into the request to the service.
struct CloudCall {
  net::Request request;
  std::string token;  // the token the request carries
};

// The checks run in a fixed order, and nothing is sent before they all pass.
Result<CloudCall> decode(Account& account, const Invocation& call) {
  SHELL_TRY(account_gate(account.enabled()));
  const std::string* method_header = call.header("x-qs-method");
  const std::string method = method_header && is_header_text(*method_header) ? ascii_upper(*method_header) : "GET";
  const std::string* path = call.header("x-qs-path");
  if (!path || !is_header_text(*path)) return fail("missing path");
  if (!cloud_path_allowed(*path)) return fail(ErrorKind::NotAllowed, "only the sync API");
  std::optional<std::string> token = account.read_token();
  if (!token) return fail(ErrorKind::SignedOut, "sign in to " + account.host() + " first");
  if (method != "GET" && method != "POST") return fail("only GET and POST");

  CloudCall out;
  net::Request& request = out.request;
  request.method = method;
  request.url = account.base_url() + *path;
  request.body_cap = kCloudBodyCap;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (method == "POST") {
    const std::string* type = call.header("x-qs-content-type");
    request.headers.emplace_back("Content-Type",
                                 type && is_header_text(*type) ? *type : std::string("application/octet-stream"));
    if (call.raw) {
      request.body_ref = SHELL_TRY(call.raw->text());
    } else if (call.args && !call.args->value.is_null()) {
      request.body = to_json_text(call.args->value);
    }
  }
  out.token = std::move(*token);
  return out;
}

// The framed reply, sealed: the prefix, then the body.
struct Streamed {
  Blob reply;
  std::size_t prefix_size = 0;
  int status = 0;
};

// The reply is written straight into the memory file that carries it to the page: the prefix
// once the answer's head is in, then the body as it arrives. Its bytes count against what all
// answers in flight may hold, until the page has them (the transport keeps the reply until the
// page says it took it). An answer of unknown length waits for room for the largest body before
// its first byte, as one of known length waits for its own, and gives back what it did not use
// once it is in: answers that each took part of the room and waited for more could otherwise
// wait for one another until they all failed.
Result<Streamed> stream(const net::Request& request) {
  UniqueFd fd = Blob::memory_file();
  if (!fd) return fail(ErrorKind::Network, errno_text(errno));
  auto hold = std::make_shared<ByteBudget::Hold>();
  std::size_t prefix_size = 0, body_held = 0, body_written = 0;
  const std::string no_room = "the answers under way already hold " + std::to_string(kCloudRepliesCap >> 20) +
                              " MiB; try again once they have arrived";
  auto write_prefix = [&](const net::ResponseHead& head) -> Result<> {
    const std::string prefix = reply_prefix(head.status, kept_headers(head.headers));
    const std::size_t announced = cloud_body_room(head.header("Content-Length"));
    auto room = cloud_replies().take(prefix.size() + announced, kCloudRoomWait);
    if (!room) return fail(no_room);
    *hold = std::move(*room);
    body_held = announced;
    if (const int err = write_all(fd.get(), prefix.data(), prefix.size())) return fail(errno_text(err));
    prefix_size = prefix.size();
    return {};
  };
  auto count_bytes = [&](std::size_t n) -> Result<> {
    body_written += n;
    if (body_written > body_held) {
      if (!hold->grow(body_written - body_held)) return fail(no_room);
      body_held = body_written;
    }
    return {};
  };
  auto answer = net::download(request, fd.get(), write_prefix, count_bytes);
  if (!answer) return fail(ErrorKind::Network, answer.error());

  hold->shrink_to(prefix_size + answer->size);
  return Streamed{Blob::seal(std::move(fd), prefix_size + answer->size, hold), prefix_size, answer->head.status};
}

}  // namespace

Reply cloud_request(Account& account, const Invocation& call) {
  const CloudCall decoded = SHELL_TRY(decode(account, call));
  Streamed streamed = SHELL_TRY(stream(decoded.request));
  if (streamed.status == 401) {
    const std::string_view body = SHELL_TRY(streamed.reply.text()).substr(streamed.prefix_size);
    auto doc = parse_json(body);
    if (is_dead_token_answer(401, doc ? doc->value : Json(nullptr))) account.revoke(decoded.token);
  }
  return Answer(streamed.reply.framed(streamed.prefix_size));
}

}  // namespace shell
