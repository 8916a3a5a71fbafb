// The proxy to the service's sync API: pages name a method, a path and a body; the shell adds
// the token and hands back the status, a few headers and the body, framed as raw bytes.

#include "account/cloud.h"
#include "account/commands.h"
#include "base/blob.h"
#include "base/fd.h"
#include "base/text.h"
#include "net/http.h"

namespace shell {

Reply cloud_request(Account& account, const Invocation& call) {
  SHELL_TRY(account_gate(account.enabled()));
  const std::string* method_header = call.header("x-qs-method");
  const std::string method = method_header && is_header_text(*method_header) ? ascii_upper(*method_header) : "GET";
  const std::string* path = call.header("x-qs-path");
  if (!path || !is_header_text(*path)) return fail("missing path");
  if (!cloud_path_allowed(*path)) return fail("not_allowed: only the sync API");
  const std::optional<std::string> token = account.read_token();
  if (!token) return fail("signed_out: sign in to " + account.host() + " first");
  if (method != "GET" && method != "POST") return fail("only GET and POST");

  net::Request request;
  request.method = method;
  request.url = account.base_url() + *path;
  request.body_cap = kCloudBodyCap;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  std::string json_body;
  if (method == "POST") {
    const std::string* type = call.header("x-qs-content-type");
    request.headers.emplace_back("Content-Type",
                                 type && is_header_text(*type) ? *type : std::string("application/octet-stream"));
    if (call.raw) {
      request.body_ref = call.raw->text();
    } else if (call.args && !call.args->value.is_null()) {
      request.body = to_json_text(call.args->value);
    }
  }

  // The reply is written straight into the memory file that carries it to the page: the prefix
  // once the answer's head is in, then the body as it arrives.
  UniqueFd fd = Blob::memory_file();
  if (!fd) return fail("network: " + errno_text(errno));
  std::size_t prefix_size = 0;
  auto write_prefix = [&](const net::ResponseHead& head) -> Result<> {
    const std::string prefix = reply_prefix(head.status, kept_headers(head.headers));
    if (const int err = write_all(fd.get(), prefix.data(), prefix.size())) return fail(errno_text(err));
    prefix_size = prefix.size();
    return {};
  };
  auto answer = net::download(request, fd.get(), write_prefix);
  if (!answer) return fail("network: " + answer.error());

  Blob reply = Blob::seal(std::move(fd), prefix_size + answer->size);
  if (answer->head.status == 401) {
    const std::string_view body = reply.text().substr(prefix_size);
    auto doc = parse_json(body);
    if (is_dead_token_answer(401, doc ? doc->value : Json(nullptr))) account.revoke(*token);
  }
  return Answer(reply.framed(prefix_size));
}

}  // namespace shell
