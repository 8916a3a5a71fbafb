// Fuzzes the control endpoint's request checks. The input is a request in text form: the method
// on the first line, the target on the second, then header lines ("Name: value") up to an empty
// line, then the body. "{TOKEN}" anywhere stands for the endpoint's token, so that the fuzzer
// reaches the checks behind it. The first byte of the body (if any) also picks what the hub page
// answers. Every answer is checked against the rules that keep outside callers out.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "control/request.h"

namespace {

using namespace shell;
using namespace shell::control;

constexpr std::uint16_t kPort = 47615;
const std::string kToken = "Tq0-Tq0-Tq0-Tq0-Tq0-Tq0-Tq0-Tq0-Tq0-Tq0-Tq0";

[[noreturn]] void violated(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant violated: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string expand(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("{TOKEN}")) {
      out += kToken;
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

HttpRequest parse(std::string_view input) {
  HttpRequest r;
  auto line = [&]() {
    const size_t end = input.find('\n');
    std::string_view l = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return l;
  };
  r.method = expand(line());
  r.target = expand(line());
  while (!input.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(l.substr(0, colon)), expand(value));
  }
  r.body = std::string(input.substr(0, kMaxBody + 1));
  r.too_large = input.size() > kMaxBody;
  return r;
}

bool authorized(const HttpRequest& r) {
  const std::string* a = r.header("Authorization");
  return a && *a == "Bearer " + kToken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HttpRequest request = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  EndpointState state(kPort, kToken);
  // A session the fuzzer can name, to reach what lies behind the session check.
  {
    HttpRequest init;
    init.method = "POST";
    init.target = "/mcp";
    init.headers = {
        {"Host", "127.0.0.1:47615"}, {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
    init.body = R"({"id":0,"method":"initialize"})";
    auto prepared = state.prepare(init);
    if (auto* job = std::get_if<RelayJob>(&prepared)) (void)state.finish(*job, {RelayOutcome::Kind::NoAnswer, {}});
  }
  const size_t sessions_before = state.session_count();

  int relays = 0;
  const char pick = request.body.empty() ? 0 : request.body.front();
  // The two halves the server runs: the checks, then the hub's answer made into the reply.
  const auto relay = [&](const Json& message, const std::string& session) {
    ++relays;
    if (!message.is_object()) violated("relayed a message that is not an object");
    if (session.empty()) violated("relayed without a session");
    if (pick % 3 == 0) return RelayOutcome{RelayOutcome::Kind::Failure, {}};
    if (pick % 3 == 1) return RelayOutcome{RelayOutcome::Kind::NoAnswer, {}};
    return RelayOutcome{RelayOutcome::Kind::Answer, message};
  };
  auto prepared = state.prepare(request);
  const HttpResponse response =
      std::holds_alternative<HttpResponse>(prepared)
          ? std::get<HttpResponse>(std::move(prepared))
          : state.finish(std::get<RelayJob>(prepared),
                         relay(std::get<RelayJob>(prepared).message, std::get<RelayJob>(prepared).session));

  static const std::set<int> statuses = {200, 202, 204, 400, 401, 403, 404, 405, 413, 415, 500};
  if (!statuses.count(response.status)) violated("unexpected status", std::to_string(response.status));
  if (response.headers.size() < 2 || response.headers[0].first != "Cache-Control" ||
      response.headers[1].first != "X-Content-Type-Options") {
    violated("missing the headers every answer carries");
  }
  if (!response.body.empty()) {
    if (response.headers.size() < 3 ||
        response.headers[2] != std::pair<std::string, std::string>{"Content-Type", "application/json"}) {
      violated("a body without its content type");
    }
    if (!parse_json(response.body)) violated("a body that is not JSON", response.body.substr(0, 200));
  }
  if (relays > 1) violated("relayed twice");
  if (relays == 1) {
    const std::string* origin = request.header("Origin");
    const std::string host = ascii_lower(request.header("Host") ? *request.header("Host") : "");
    if (origin || !authorized(request) || request.too_large) violated("relayed a request that must be refused");
    if (host != "127.0.0.1:47615" && host != "localhost:47615") violated("relayed for another host", host);
    if (request.target != "/mcp" && request.target != "/control")
      violated("relayed for another target", request.target);
  }
  if (!authorized(request)) {
    if (response.status == 200 || response.status == 202 || response.status == 204)
      violated("answered without the token");
    if (state.session_count() != sessions_before) violated("sessions changed without the token");
  }
  return 0;
}
