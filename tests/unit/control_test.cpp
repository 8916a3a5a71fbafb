// The control endpoint: its request checks as a table of hostile requests, its sessions, the
// relay to the hub page and the hub's commands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "control/control_commands.h"
#include "control/hub_sender.h"
#include "control/relays.h"
#include "control/request.h"
#include "control/token.h"
#include "base/text.h"
#include "replies.h"

namespace shell {
namespace {

using control::EndpointState;
using control::HttpRequest;
using control::HttpResponse;
using control::RelayOutcome;
using testing_support::error_text;
using testing_support::show;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 47615;
const std::string kToken = "tok3n-tok3n-tok3n-tok3n-tok3n-tok3n-tok3n-x";  // 43 characters

// The hub page's side of a relayed message, answered on the spot.
using Relay = std::function<RelayOutcome(const Json& message, const std::string& session)>;

// One request through the endpoint's two halves, as the server runs them: the checks, then (when
// they let the message through) the hub's answer made into the reply.
HttpResponse handle(EndpointState& state, const HttpRequest& request, const Relay& relay) {
  auto prepared = state.prepare(request);
  if (auto* answer = std::get_if<HttpResponse>(&prepared)) return std::move(*answer);
  const control::RelayJob& job = std::get<control::RelayJob>(prepared);
  return state.finish(job, relay(job.message, job.session));
}

// Records what is relayed and answers with a fixed outcome.
struct FakeRelay {
  RelayOutcome outcome{RelayOutcome::Kind::Answer, Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})")};
  std::vector<std::pair<Json, std::string>> calls;
  Relay fn() {
    return [this](const Json& m, const std::string& s) {
      calls.emplace_back(m, s);
      return outcome;
    };
  }
};

HttpRequest post(std::string body, HeaderList extra = {}, std::string target = "/mcp") {
  HttpRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers = {
      {"Host", "127.0.0.1:47615"}, {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
  for (auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& h : r.headers) {
      if (ascii_iequals(h.first, name)) h = {name, value}, replaced = true;
    }
    if (!replaced) r.headers.emplace_back(name, value);
  }
  r.headers.erase(
      std::remove_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.second == "<none>"; }),
      r.headers.end());
  r.body = std::move(body);
  return r;
}

const std::string* header_of(const HttpResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

TEST(ControlSecrets, TokensAreBase64UrlOf32RandomBytes) {
  EXPECT_EQ(control::base64url(""), "");
  EXPECT_EQ(control::base64url("f"), "Zg");
  EXPECT_EQ(control::base64url("fo"), "Zm8");
  EXPECT_EQ(control::base64url("foo"), "Zm9v");
  EXPECT_EQ(control::base64url("\xfb\xff\xbf"), "-_-_");
  // Session ids are their random bytes in lower-case hexadecimal.
  EXPECT_EQ(control::hex(std::string("\x00\x0a\xf1", 3)), "000af1");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = control::make_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ControlSecrets, SecretsCompareWhole) {
  EXPECT_TRUE(control::same_secret("abc", "abc"));
  EXPECT_FALSE(control::same_secret("abd", "abc"));
  EXPECT_FALSE(control::same_secret("ab", "abc"));
  EXPECT_FALSE(control::same_secret("abcd", "abc"));
  EXPECT_FALSE(control::same_secret("", ""));
  EXPECT_FALSE(control::same_secret(std::string("ab\0", 3), "abc"));
}

// A request of the stateless revision with id 7: `method`, the version in `_meta`, and the tool's
// name when there is one.
std::string stateless(const std::string& method, const std::string& version = "2026-07-28",
                      const std::string& name = "") {
  Json params = {{"_meta",
                  {{"io.modelcontextprotocol/protocolVersion", version},
                   {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
  if (!name.empty()) params["name"] = name, params["arguments"] = Json::object();
  return Json({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}).dump();
}

// Every refusal: its status, its body, its extra header, and no state changed.
TEST(ControlRequests, HostileRequestsAreRefusedExactly) {
  const std::string four_mib(control::kMaxBody, ' ');
  struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string body;
    std::pair<std::string, std::string> extra{};
  };
  auto err = [](int code, const std::string& message, const std::string& id = "null") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"("}})";
  };
  const std::string unauthorized = err(-32000, "A valid token is needed (Authorization: Bearer \u2026)");
  // Without a token only the scheme is named; a token that is not the hub's gets RFC 6750's error
  // and a description a client can show.
  const std::pair<std::string, std::string> www{"WWW-Authenticate", "Bearer realm=\"Tessarin Orrery\""};
  const std::pair<std::string, std::string> invalid{
      "WWW-Authenticate",
      "Bearer realm=\"Tessarin Orrery\", error=\"invalid_token\", error_description=\"This is not the hub's token: "
      "copy the configuration from the hub's Assistants card\""};
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto unsupported = [](const std::string& requested, const std::string& id = "null") {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":)"
           R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":")" +
           requested + R"("}}})";
  };
  HttpRequest too_large = post(init);
  too_large.too_large = true;
  HttpRequest too_large_wrong_host = post(init, {{"Host", "evil.example"}});
  too_large_wrong_host.too_large = true;
  auto with_method = [&](std::string method, std::string target = "/mcp") {
    HttpRequest r = post(init, {}, std::move(target));
    r.method = std::move(method);
    return r;
  };

  const std::vector<Case> cases = {
      {"too large", too_large, 413, err(-32000, "Too large"), {"Connection", "close"}},
      {"too large before the host", too_large_wrong_host, 413, err(-32000, "Too large"), {"Connection", "close"}},
      {"other port", post(init, {{"Host", "127.0.0.1:47616"}}), 403, err(-32000, "Forbidden host")},
      {"ipv6 loopback", post(init, {{"Host", "[::1]:47615"}}), 403, err(-32000, "Forbidden host")},
      {"no port", post(init, {{"Host", "localhost"}}), 403, err(-32000, "Forbidden host")},
      {"no host", post(init, {{"Host", "<none>"}}), 403, err(-32000, "Forbidden host")},
      {"rebound name", post(init, {{"Host", "attacker.example:47615"}}), 403, err(-32000, "Forbidden host")},
      {"origin null", post(init, {{"Origin", "null"}}), 403, err(-32000, "Requests from web pages are refused")},
      {"origin empty", post(init, {{"Origin", ""}}), 403, err(-32000, "Requests from web pages are refused")},
      {"origin loopback", post(init, {{"origin", "http://127.0.0.1:47615"}}), 403,
       err(-32000, "Requests from web pages are refused")},
      {"trailing slash", post(init, {}, "/mcp/"), 404, err(-32000, "Not found")},
      {"upper case path", post(init, {}, "/MCP"), 404, err(-32000, "Not found")},
      {"escaped path", post(init, {}, "/m%63p"), 404, err(-32000, "Not found")},
      {"root", post(init, {}, "/"), 404, err(-32000, "Not found")},
      {"no token", post(init, {{"Authorization", "<none>"}}), 401, unauthorized, www},
      {"lower-case bearer", post(init, {{"Authorization", "bearer " + kToken}}), 401, unauthorized, invalid},
      {"two spaces", post(init, {{"Authorization", "Bearer  " + kToken}}), 401, unauthorized, invalid},
      {"one byte off", post(init, {{"Authorization", "Bearer " + kToken.substr(0, 42) + "y"}}), 401, unauthorized,
       invalid},
      {"prefix", post(init, {{"Authorization", "Bearer " + kToken.substr(0, 42)}}), 401, unauthorized, invalid},
      {"longer", post(init, {{"Authorization", "Bearer " + kToken + "x"}}), 401, unauthorized, invalid},
      {"bare bearer", post(init, {{"Authorization", "Bearer "}}), 401, unauthorized, invalid},
      {"query, wrong token", post(init, {{"Authorization", "Bearer x"}}, "/mcp?a=1"), 401, unauthorized, invalid},
      {"query", post(init, {}, "/mcp?a=1"), 400, err(-32000, "No query strings")},
      {"bare question mark", post(init, {}, "/control?"), 400, err(-32000, "No query strings")},
      {"get",
       with_method("GET"),
       405,
       err(-32000, "No event stream here: POST JSON-RPC messages"),
       {"Allow", "POST, DELETE"}},
      {"get control",
       with_method("GET", "/control"),
       405,
       err(-32000, "No event stream here: POST JSON-RPC messages"),
       {"Allow", "POST, DELETE"}},
      {"put", with_method("PUT"), 405, err(-32000, "POST only"), {"Allow", "POST, DELETE"}},
      {"options", with_method("OPTIONS"), 405, err(-32000, "POST only"), {"Allow", "POST, DELETE"}},
      {"delete control", with_method("DELETE", "/control"), 405, err(-32000, "POST only"), {"Allow", "POST"}},
      // MCP's transport: a DELETE must name its session (400 without one, 404 for one unknown).
      {"delete without session", with_method("DELETE"), 400, err(-32000, "Mcp-Session-Id is required")},
      // A protocol version the hub does not speak gets 400 and the versions it does (without the
      // header the negotiated one holds; an initialize negotiates in its body).
      {"unsupported protocol version", post(list, {{"MCP-Protocol-Version", "2099-01-01"}}), 400,
       unsupported("2099-01-01", "1")},
      {"malformed protocol version", post(list, {{"mcp-protocol-version", "not-a-version"}}), 400,
       unsupported("not-a-version", "1")},
      {"empty protocol version", post(list, {{"MCP-Protocol-Version", ""}}), 400, unsupported("", "1")},
      {"delete, unsupported protocol version",
       [&] {
         HttpRequest r = with_method("DELETE");
         r.headers.emplace_back("MCP-Protocol-Version", "1.0");
         r.headers.emplace_back("Mcp-Session-Id", "0123456789abcdef0123456789abcdef");
         return r;
       }(),
       400, unsupported("1.0")},
      // The stateless revision: its headers must be there and say what the body says, and its
      // version must be spoken. None of these reaches the hub or makes a session.
      {"stateless, no version header", post(stateless("tools/list"), {{"Mcp-Method", "tools/list"}}), 400,
       err(-32020, "Header mismatch: the MCP-Protocol-Version header is missing", "7")},
      {"stateless, another version in the header",
       post(stateless("tools/list"), {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}}), 400,
       err(-32020, "Header mismatch: the MCP-Protocol-Version header does not match the body's _meta", "7")},
      {"stateless, unsupported version",
       post(stateless("tools/list", "2099-01-01"),
            {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "tools/list"}}),
       400, unsupported("2099-01-01", "7")},
      {"stateless, version not text",
       post(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{)"
            R"("io.modelcontextprotocol/protocolVersion":20260728}}})",
            {{"MCP-Protocol-Version", "20260728"}, {"Mcp-Method", "tools/list"}}),
       400, err(-32020, "Header mismatch: the MCP-Protocol-Version header does not match the body's _meta", "7")},
      {"stateless, no method header", post(stateless("tools/list"), {{"MCP-Protocol-Version", "2026-07-28"}}), 400,
       err(-32020, "Header mismatch: the Mcp-Method header is missing", "7")},
      {"stateless, another method in the header",
       post(stateless("tools/call", "2026-07-28", "open"),
            {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}, {"Mcp-Name", "open"}}),
       400, err(-32020, "Header mismatch: the Mcp-Method header does not match the body's method", "7")},
      {"stateless call, no name header",
       post(stateless("tools/call", "2026-07-28", "open"),
            {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}),
       400, err(-32020, "Header mismatch: the Mcp-Name header is missing", "7")},
      {"stateless call, another name",
       post(stateless("tools/call", "2026-07-28", "open"),
            {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "focus"}}),
       400, err(-32020, "Header mismatch: the Mcp-Name header does not match the body's name", "7")},
      {"stateless call, broken base64 name",
       post(stateless("tools/call", "2026-07-28", "open"),
            {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?b3Blbg?="}}),
       400, err(-32020, "Header mismatch: the Mcp-Name header does not match the body's name", "7")},
      {"stateless version header without _meta",
       post(list, {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}), 400,
       err(-32020,
           "Header mismatch: the MCP-Protocol-Version header names 2026-07-28, but the body's _meta names no protocol "
           "version",
           "1")},
      {"stateless from a web page",
       post(stateless("tools/list"),
            {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}, {"Origin", "null"}}),
       403, err(-32000, "Requests from web pages are refused")},
      // JSON-RPC 2.0 only: another version is an invalid request.
      {"json-rpc 1.0", post(R"({"jsonrpc":"1.0","id":1,"method":"initialize"})"), 400, err(-32600, "Invalid request")},
      {"json-rpc as a number", post(R"({"jsonrpc":2.0,"id":1,"method":"initialize"})"), 400,
       err(-32600, "Invalid request")},
      {"json-rpc 1.0 on the control path", post(R"({"jsonrpc":"1.0","id":1,"method":"x"})", {}, "/control"), 400,
       err(-32600, "Invalid request")},
      {"delete unknown session",
       [&] {
         HttpRequest r = with_method("DELETE");
         r.headers.emplace_back("Mcp-Session-Id", "0123456789abcdef0123456789abcdef");
         return r;
       }(),
       404, err(-32000, "No such session")},
      {"text/plain", post(init, {{"Content-Type", "text/plain"}}), 415,
       err(-32000, "Content-Type must be application/json")},
      {"no content type", post(init, {{"Content-Type", "<none>"}}), 415,
       err(-32000, "Content-Type must be application/json")},
      {"json with a letter", post(init, {{"Content-Type", "application/jsonx"}}), 415,
       err(-32000, "Content-Type must be application/json")},
      {"empty body", post(""), 400, err(-32700, "Parse error")},
      {"four MiB of spaces", post(four_mib), 400, err(-32700, "Parse error")},
      {"trailing garbage", post(init + "x"), 400, err(-32700, "Parse error")},
      {"byte-order mark", post("\xEF\xBB\xBF" + init), 400, err(-32700, "Parse error")},
      {"too deep", post(std::string(129, '[') + std::string(129, ']')), 400, err(-32700, "Parse error")},
      {"batch", post("[]"), 400, err(-32600, "Batches are not supported")},
      {"batch of one", post("[" + init + "]"), 400, err(-32600, "Batches are not supported")},
      {"bare number", post("7"), 400, err(-32600, "Invalid request")},
      {"string", post("\"x\""), 400, err(-32600, "Invalid request")},
      {"no session", post(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"), 400,
       err(-32000, "Mcp-Session-Id is required (initialize first)", "\"a\"")},
      {"ended session",
       post(R"({"jsonrpc":"2.0","id":[1],"method":"tools/list"})",
            {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}),
       404, err(-32000, "This session has ended; initialize again", "[1]")},
      {"two hosts",
       [&] {
         HttpRequest r = post(init);
         r.headers.emplace_back("host", "127.0.0.1:47615");
         return r;
       }(),
       400,
       err(-32000, "More than one Host header"),
       {"Connection", "close"}},
      {"lengths that disagree",
       [&] {
         HttpRequest r = post(init);
         r.headers.emplace_back("Content-Length", std::to_string(init.size()));
         r.headers.emplace_back("content-length", "5");
         return r;
       }(),
       400,
       err(-32000, "Conflicting Content-Length headers"),
       {"Connection", "close"}},
  };
  for (const Case& c : cases) {
    EndpointState state(kPort, kToken);
    FakeRelay relay;
    const HttpResponse r = handle(state, c.request, relay.fn());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    ASSERT_GE(r.headers.size(), 3u) << c.name;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Cache-Control", "no-store"})) << c.name;
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"})) << c.name;
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"})) << c.name;
    if (!c.extra.first.empty()) {
      ASSERT_EQ(r.headers.size(), 4u) << c.name;
      EXPECT_EQ(r.headers[3], c.extra) << c.name;
    } else {
      EXPECT_EQ(r.headers.size(), 3u) << c.name;
    }
    EXPECT_TRUE(relay.calls.empty()) << c.name;
    EXPECT_EQ(state.session_count(), 0u) << c.name;
  }
}

TEST(ControlRequests, AcceptedVariants) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  for (const HeaderList& headers : std::vector<HeaderList>{
           {{"Host", "LOCALHOST:47615"}},
           {{"host", "localhost:47615"}},
           {{"Content-Type", "APPLICATION/JSON; charset=utf-8"}},
           {{"Content-Type", "application/json charset"}},
           {{"AUTHORIZATION", "Bearer " + kToken}},
           {{"MCP-Protocol-Version", "2025-06-18"}},
           {{"mcp-protocol-version", "2025-03-26"}},
           {{"MCP-Protocol-Version", "2024-11-05"}},
           // An initialize negotiates its version in its body: its header is not looked at.
           {{"MCP-Protocol-Version", "2025-11-25"}},
           {{"MCP-Protocol-Version", "2026-07-28"}},
           {{"MCP-Protocol-Version", "2099-01-01"}},
       }) {
    EndpointState state(kPort, kToken);
    FakeRelay relay;
    EXPECT_EQ(handle(state, post(init, headers), relay.fn()).status, 200)
        << headers[0].first << ": " << headers[0].second;
  }
  // A body of exactly 4 MiB is read and parsed.
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  std::string body = init;
  body.resize(control::kMaxBody, ' ');
  EXPECT_EQ(handle(state, post(body), relay.fn()).status, 200);
  EXPECT_EQ(relay.calls.size(), 1u);
}

// Refusals of a wrong host, a web page or a missing or wrong token are counted with their reason
// for the hub; a token replaced earlier is told apart from one that never worked. The record stays
// bounded whatever a caller sends.
TEST(ControlRequests, RefusalsAreCountedWithTheirReason) {
  EndpointState state(kPort, "old-token-old-token-old-token-old-token-old");
  state.replace_token(kToken);
  FakeRelay relay;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const struct {
    HttpRequest request;
    int status;
    const char* reason;  // nullptr: not a refusal the hub hears of
  } cases[] = {
      {post(init, {{"Authorization", "<none>"}}), 401, "no token"},
      {post(init, {{"Authorization", "Bearer old-token-old-token-old-token-old-token-old"}}), 401, "old token"},
      {post(init, {{"Authorization", "Bearer " + std::string(43, 'x')}}), 401, "wrong token"},
      {post(init, {{"Authorization", "Basic eDp5"}}), 401, "no token"},
      {post(init, {{"Origin", "https://evil.example"}}), 403, "web page"},
      {post(init, {{"Host", "evil.example:47615"}}), 403, "wrong host"},
      {post(init, {}, "/other"), 404, nullptr},
      {post(init), 200, nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(handle(state, c.request, relay.fn()).status, c.status);
    if (c.reason) expected.push_back(c.reason);
  }
  const HttpResponse old = handle(state, cases[1].request, relay.fn());
  EXPECT_NE(header_of(old, "WWW-Authenticate")->find("error_description=\"This token was replaced"), std::string::npos);
  expected.push_back("old token");
  std::vector<std::string> reasons;
  std::uint64_t seq = 0;
  for (const control::Refusal& r : state.recent_refusals()) {
    reasons.push_back(r.reason);
    EXPECT_EQ(r.seq, ++seq);
    EXPECT_EQ(r.status, r.reason == "web page" || r.reason == "wrong host" ? 403 : 401);
    EXPECT_GT(r.at_ms, 1'700'000'000'000);
  }
  EXPECT_EQ(reasons, expected);
  for (int i = 0; i < 1000; ++i) handle(state, cases[0].request, relay.fn());
  EXPECT_EQ(state.refusal_count(), expected.size() + 1000);
  EXPECT_EQ(state.recent_refusals().size(), control::kRefusalsKept);
  EXPECT_EQ(state.recent_refusals().back().seq, expected.size() + 1000);
}

// The stateless revision beside the ones with sessions, on the same path: its requests need no
// session and make none, an Mcp-Session-Id they carry is neither needed nor echoed, and the hub's
// errors of that revision set the status. A client of an older revision is served as before.
TEST(ControlRequests, StatelessRequestsAndSessionsShareThePath) {
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  const HeaderList list_headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  HttpResponse r = handle(state, post(stateless("tools/list"), list_headers), relay.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(header_of(r, "Mcp-Session-Id"));
  ASSERT_EQ(relay.calls.size(), 1u);
  EXPECT_EQ(relay.calls[0].first, Json::parse(stateless("tools/list"))) << "relayed as it came";
  EXPECT_EQ(relay.calls[0].second, "");
  HeaderList with_unknown_session = list_headers;
  with_unknown_session.emplace_back("Mcp-Session-Id", "0123456789abcdef0123456789abcdef");
  r = handle(state, post(stateless("tools/list"), with_unknown_session), relay.fn());
  EXPECT_EQ(r.status, 200) << "a session header is ignored";
  EXPECT_FALSE(header_of(r, "Mcp-Session-Id"));
  // A tool's name, as it is or base64-encoded as the revision asks for names outside plain ASCII.
  for (const auto& [name, header] : std::vector<std::pair<std::string, std::string>>{
           {"open", "open"}, {"open", "=?base64?b3Blbg==?="}, {"öffne", "=?base64?w7ZmZm5l?="}}) {
    r = handle(state,
               post(stateless("tools/call", "2026-07-28", name),
                    {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", header}}),
               relay.fn());
    EXPECT_EQ(r.status, 200) << header;
  }
  // Only the canonical encoding: bits left over after the last byte make it another name.
  r = handle(
      state,
      post(stateless("tools/call", "2026-07-28", "open"),
           {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?b3Blbh==?="}}),
      relay.fn());
  EXPECT_EQ(r.status, 400);
  // The hub's errors: an unknown method is 404, the revision's own errors 400, the rest 200; none
  // ends anything.
  for (const auto& [code, status] : std::vector<std::pair<int, int>>{
           {-32601, 404}, {-32020, 400}, {-32021, 400}, {-32022, 400}, {-32602, 200}, {-32002, 200}}) {
    relay.outcome = RelayOutcome{RelayOutcome::Kind::Answer, control::rpc_error(7, code, "x")};
    r = handle(state, post(stateless("tools/list"), list_headers), relay.fn());
    EXPECT_EQ(r.status, status) << code;
    EXPECT_EQ(r.body, control::rpc_error(7, code, "x").dump()) << code;
  }
  relay.outcome = RelayOutcome{RelayOutcome::Kind::NoAnswer, {}};
  EXPECT_EQ(handle(state, post(stateless("tools/list"), list_headers), relay.fn()).body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"No answer"}})");
  // A notification of that revision: relayed, 202.
  r = handle(state,
             post(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"_meta":{)"
                  R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                  {{"MCP-Protocol-Version", "2026-07-28"}}),
             relay.fn());
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(state.session_count(), 0u);

  // Beside it, a client that initializes, as the newest SDKs do, with the header of the version
  // it asks for; its session's requests name the version agreed, also in any `_meta` they carry.
  relay.outcome = RelayOutcome{RelayOutcome::Kind::Answer, Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})")};
  r = handle(state,
             post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
                  {{"MCP-Protocol-Version", "2025-11-25"}}),
             relay.fn());
  ASSERT_EQ(r.status, 200);
  const std::string session = *header_of(r, "Mcp-Session-Id");
  EXPECT_TRUE(state.has_session(session));
  for (const std::string& body :
       {std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"), stateless("tools/list", "2025-11-25")}) {
    r = handle(state, post(body, {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Session-Id", session}}), relay.fn());
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(*header_of(r, "Mcp-Session-Id"), session) << body;
  }
  // ... and its session still ends on the hub's -32002.
  relay.outcome = RelayOutcome{RelayOutcome::Kind::Answer, control::rpc_error(2, -32002, "gone")};
  r = handle(state, post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {{"Mcp-Session-Id", session}}),
             relay.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(state.has_session(session));
}

TEST(ControlRequests, SessionsBeginEndAndAreEvicted) {
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  HttpResponse r = handle(state, post(init, {{"Mcp-Session-Id", "ignored"}}), relay.fn());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const std::string* id = header_of(r, "Mcp-Session-Id");
  ASSERT_TRUE(id);
  const std::string session = *id;
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(relay.calls.size(), 1u);
  EXPECT_EQ(relay.calls[0].second, session);

  // A notification and a tool's response are relayed and answered 202 without a body.
  r = handle(state, post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", session}}),
             relay.fn());
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(*header_of(r, "Mcp-Session-Id"), session);
  EXPECT_FALSE(header_of(r, "Content-Type"));
  r = handle(state, post(R"({"jsonrpc":"2.0","id":5,"result":{}})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(relay.calls.size(), 3u);

  // The hub gives nothing: a request gets "No answer" with its id; failure "Internal error".
  relay.outcome = RelayOutcome{RelayOutcome::Kind::NoAnswer, {}};
  r = handle(state, post(R"({"jsonrpc":"2.0","id":"q","method":"ping"})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"q","error":{"code":-32603,"message":"No answer"}})");
  relay.outcome = RelayOutcome{RelayOutcome::Kind::Failure, {}};
  r = handle(state, post(R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
  EXPECT_TRUE(state.has_session(session));

  // DELETE ends it; later messages hear that it has ended.
  HttpRequest del = post("");
  del.method = "delete";
  del.headers.emplace_back("Mcp-Session-Id", session);
  r = handle(state, del, relay.fn());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(handle(state, post(R"({"id":1,"method":"ping"})", {{"Mcp-Session-Id", session}}), relay.fn()).status, 404);
}

TEST(ControlRequests, TheHubEndsSessionsWithErrorCodes) {
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  // A failed initialize still names its session, which is already gone.
  relay.outcome = RelayOutcome{RelayOutcome::Kind::Answer,
                               Json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no"}})")};
  HttpResponse r = handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn());
  ASSERT_TRUE(header_of(r, "Mcp-Session-Id"));
  EXPECT_FALSE(state.has_session(*header_of(r, "Mcp-Session-Id")));
  EXPECT_EQ(r.body, relay.outcome.answer.dump());

  relay.outcome = RelayOutcome{RelayOutcome::Kind::Answer, Json::parse(R"({"id":1,"result":{}})")};
  const std::string session =
      *header_of(handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn()), "Mcp-Session-Id");
  // Other codes leave it; -32002 ends it, on either path.
  relay.outcome.answer = Json::parse(R"({"id":2,"error":{"code":-32601,"message":"x"}})");
  handle(state, post(R"({"id":2,"method":"x"})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_TRUE(state.has_session(session));
  relay.outcome.answer = Json::parse(R"({"id":2,"error":{"code":-32002.0,"message":"x"}})");
  handle(state, post(R"({"id":2,"method":"x"})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_TRUE(state.has_session(session)) << "only an integer code counts";
  relay.outcome.answer = Json::parse(R"({"id":2,"error":{"code":-32002,"message":"x"}})");
  handle(state, post(R"({"id":2,"method":"x"})", {{"Mcp-Session-Id", session}}), relay.fn());
  EXPECT_FALSE(state.has_session(session));

  // Control sessions: named by the tool, cleaned, and ended the same way.
  relay.outcome.answer = Json::parse(R"({"id":3,"result":{}})");
  handle(state,
         post(R"({"id":3,"method":"x"})", {{"X-Tessarin-Session", "my tool/é" + std::string(70, 'z')}}, "/control"),
         relay.fn());
  EXPECT_EQ(relay.calls.back().second, "control:mytool" + std::string(55, 'z'));
  handle(state, post(R"({"id":3,"method":"x"})", {{"X-Tessarin-Session", "///"}}, "/control"), relay.fn());
  EXPECT_EQ(relay.calls.back().second, "control:control");
  EXPECT_TRUE(state.has_session("control:control"));
  relay.outcome.answer = Json::parse(R"({"id":3,"error":{"code":-32002,"message":"bye"}})");
  HttpResponse ended = handle(state, post(R"({"id":3,"method":"x"})", {}, "/control"), relay.fn());
  EXPECT_FALSE(state.has_session("control:control"));
  EXPECT_FALSE(header_of(ended, "Mcp-Session-Id"));
}

TEST(ControlRequests, TheThirtyThirdInitializeEvictsTheLeastRecentlyUsed) {
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  std::vector<std::string> sessions;
  for (int i = 0; i < 32; ++i) {
    sessions.push_back(
        *header_of(handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn()), "Mcp-Session-Id"));
    std::this_thread::sleep_for(1ms);
  }
  // The oldest is used again, so the second oldest goes.
  EXPECT_EQ(handle(state, post(R"({"id":1,"method":"ping"})", {{"Mcp-Session-Id", sessions[0]}}), relay.fn()).status,
            200);
  handle(state, post(R"({"id":1,"method":"x"})", {}, "/control"), relay.fn());  // not counted
  handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn());
  EXPECT_TRUE(state.has_session(sessions[0]));
  EXPECT_FALSE(state.has_session(sessions[1]));
  EXPECT_TRUE(state.has_session("control:control"));
  EXPECT_EQ(state.session_count(), 33u);

  // A new token ends every session.
  state.replace_token("another");
  EXPECT_EQ(state.session_count(), 0u);
  EXPECT_EQ(handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn()).status, 401);
}

// Tools name control sessions as they like; the table keeps only the 32 used last, as it does
// for MCP sessions, and the two kinds do not push each other out.
TEST(ControlRequests, ControlSessionsAreBoundedLikeMcpSessions) {
  EndpointState state(kPort, kToken);
  FakeRelay relay;
  const std::string mcp =
      *header_of(handle(state, post(R"({"id":1,"method":"initialize"})"), relay.fn()), "Mcp-Session-Id");
  for (int i = 0; i < 2000; ++i) {
    const HttpResponse r = handle(
        state, post(R"({"id":1,"method":"x"})", {{"X-Tessarin-Session", "tool" + std::to_string(i)}}, "/control"),
        relay.fn());
    ASSERT_EQ(r.status, 200) << i;
  }
  EXPECT_EQ(state.session_count(), 33u);
  EXPECT_TRUE(state.has_session(mcp));
  EXPECT_TRUE(state.has_session("control:tool1999"));
  EXPECT_FALSE(state.has_session("control:tool0"));

  // The same length said twice is no conflict.
  HttpRequest twice = post(R"({"id":1,"method":"x"})", {}, "/control");
  twice.headers.emplace_back("Content-Length", std::to_string(twice.body.size()));
  twice.headers.emplace_back("Content-Length", std::to_string(twice.body.size()));
  EXPECT_EQ(handle(state, twice, relay.fn()).status, 200);
}

// The hub page as the relay meets it: messages it was given, and what it does with them.
struct FakeHub {
  std::mutex mutex;
  std::vector<HubMessage> messages;
  bool present = true;
  std::function<void(const HubMessage&)> on_message;
  HubSender sender() {
    return [this](HubMessage message, std::function<void()> undeliverable) {
      {
        std::lock_guard lock(mutex);
        messages.push_back(message);
      }
      if (!present) return undeliverable();
      if (on_message) on_message(message);
    };
  }
};

// Whether this process could listen on a loopback port now.
bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

Invocation reply_call(const std::string& args, const std::string& window = "main") {
  Invocation call;
  call.command = "qs_control_reply";
  call.window = window;
  call.args = parse_json(args).value();
  return call;
}

// A relay as the endpoint starts one, waited for here until its outcome is in.
RelayOutcome relay_and_wait(Control& control, const Json& message, const std::string& session) {
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<RelayOutcome> outcome;
  control.relay(control.next_relay_id(), message, session, [&](RelayOutcome got) {
    std::lock_guard lock(mutex);
    outcome = std::move(got);
    settled.notify_all();
  });
  std::unique_lock lock(mutex);
  settled.wait(lock, [&] { return outcome.has_value(); });
  return std::move(*outcome);
}

TEST(ControlRelay, RelaysCarryIdsAndReplies) {
  FakeHub hub;
  Control control(hub.sender());
  // The page answers at once, the way a listener with a ready answer does.
  hub.on_message = [&](const HubMessage& message) {
    const std::string n = std::to_string(message.id);
    std::thread([&control, n] {
      (void)control_reply(control, true,
                          reply_call(R"({"id":)" + n + R"(,"answer":{"jsonrpc":"2.0","id":7,"result":)" + n + "}}"));
    }).detach();
  };
  RelayOutcome first = relay_and_wait(control, Json::parse(R"({"id":7,"method":"ping"})"), "abc");
  EXPECT_EQ(first.kind, RelayOutcome::Kind::Answer);
  EXPECT_EQ(first.answer.dump(), R"({"jsonrpc":"2.0","id":7,"result":1})");
  EXPECT_EQ(relay_and_wait(control, Json::parse("{}"), "x").answer["result"], 2);
  EXPECT_EQ(hub.messages[0].id, 1u);
  EXPECT_EQ(hub.messages[0].message, R"({"id":7,"method":"ping"})");
  EXPECT_EQ(hub.messages[0].session, "abc");
  EXPECT_EQ(hub.messages[1].id, 2u);

  // A null answer is no answer; `missing` wins over any answer.
  hub.on_message = [&](const HubMessage&) {
    std::thread([&control] { (void)control_reply(control, true, reply_call(R"({"id":3,"answer":null})")); }).detach();
  };
  EXPECT_EQ(relay_and_wait(control, Json::parse("{}"), "x").kind, RelayOutcome::Kind::NoAnswer);
  hub.on_message = [&](const HubMessage&) {
    std::thread([&control] {
      (void)control_reply(control, true, reply_call(R"({"id":4,"answer":{"result":1},"missing":true})"));
    }).detach();
  };
  RelayOutcome missing = relay_and_wait(control, Json::parse("{}"), "x");
  EXPECT_EQ(missing.answer.dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Orrery's hub is not listening"}})");

  // No hub window: failure at once.
  hub.present = false;
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(relay_and_wait(control, Json::parse("{}"), "x").kind, RelayOutcome::Kind::Failure);
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
}

TEST(ControlRelay, AHubThatNeverAnswersFailsAfterTheWait) {
  FakeHub hub;
  Control control(hub.sender(), nullptr, 200ms);
  // Replies from another window are refused and do not count.
  hub.on_message = [&](const HubMessage&) {
    EXPECT_EQ(show(control_reply(control, true, reply_call(R"({"id":1,"answer":1})", "app-x-1"))),
              error_text("not_allowed: only the hub"));
  };
  EXPECT_EQ(relay_and_wait(control, Json::parse("{}"), "x").kind, RelayOutcome::Kind::Failure);
  // A late reply, or one for an id never issued, is dropped without a word.
  EXPECT_EQ(show(control_reply(control, true, reply_call(R"({"id":1,"answer":1})"))), "null");
  EXPECT_EQ(show(control_reply(control, true, reply_call(R"({"id":99,"answer":1})"))), "null");
  EXPECT_EQ(show(control_reply(control, false, reply_call(R"({"id":-1})"))),
            error_text("invalid args `id` for command `qs_control_reply`: invalid value: integer `-1`, expected u64"));
}

using Kind = RelayOutcome::Kind;

// Each relay hears its outcome exactly once, from whichever comes first: the hub's reply, its
// caller going away, the hub page going away, or the end of the endpoint's owner.
TEST(ControlRelay, EachRelaySettlesOnceWhateverComesFirst) {
  FakeHub hub;
  auto control = std::make_unique<Control>(hub.sender());
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<RelayOutcome::Kind>> heard;
  auto start = [&] {
    const std::uint64_t id = control->next_relay_id();
    control->relay(id, Json::parse("{}"), "s", [&, id](RelayOutcome outcome) {
      std::lock_guard lock(mutex);
      heard[id].push_back(outcome.kind);
    });
    return id;
  };
  const std::uint64_t replied = start(), hung_up = start(), left = start(), right = start(), ended = start();
  EXPECT_EQ(control->relays_in_flight(), 5u);
  control->reply(replied, Json(1));
  control->abandon(replied);  // the caller hangs up after the answer: nothing more
  control->abandon(hung_up);
  control->reply(hung_up, Json(2));  // the hub's late reply finds nobody
  EXPECT_EQ(control->relays_in_flight(), 3u);
  control->abandon_all();  // the hub page went away
  EXPECT_EQ(control->relays_in_flight(), 0u);
  control->reply(left, std::nullopt);
  const std::uint64_t after = start();
  EXPECT_EQ(control->relays_in_flight(), 1u);
  control.reset();  // its owner ends: what is still in flight fails
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard[replied], std::vector<Kind>{Kind::Answer});
  EXPECT_EQ(heard[hung_up], std::vector<Kind>{Kind::Failure});
  for (std::uint64_t id : {left, right, ended, after}) EXPECT_EQ(heard[id], std::vector<Kind>{Kind::Failure}) << id;
}

// A reply checks only who sends it, in either edition: the main window's is taken, any other
// window's refused.
TEST(ControlCommands, RepliesCheckOnlyTheCaller) {
  FakeHub hub;
  Control control(hub.sender());
  const struct {
    bool suite;
    const char* window;
    std::string answer;
  } cases[] = {
      {true, "main", "null"},
      {false, "main", "null"},
      {true, "app-inkwell-1", error_text("not_allowed: only the hub")},
      {false, "app-inkwell-1", error_text("not_allowed: only the hub")},
      {false, "popup-1", error_text("not_allowed: only the hub")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(control_reply(control, c.suite, reply_call(R"({"id":7,"answer":1})", c.window))), c.answer)
        << c.window << (c.suite ? " (suite)" : " (single application)");
  }
}

TEST(ControlCommands, CallerChecksAndLifecycle) {
  FakeHub hub;
  Control control(hub.sender());
  Invocation call;
  call.window = "main";
  call.command = "qs_control_drop_session";
  call.args = parse_json(R"({"id":"x"})").value();
  using Command = Reply (*)(Control&, bool, const Invocation&);
  for (Command command : {control_start, control_stop, control_server, control_new_token, control_drop_session}) {
    EXPECT_EQ(show(command(control, false, call)), error_text("off: not the suite"));
    Invocation from_app = call;
    from_app.window = "app-glimmerstave-1";
    EXPECT_EQ(show(command(control, true, from_app)), error_text("not_allowed: only the hub"));
  }
  EXPECT_EQ(show(control_server(control, true, call)), R"({"running":false})");
  EXPECT_EQ(show(control_drop_session(control, true, call)), "false");

  // A new token while stopped is the one the next start reports.
  const Reply token = control_new_token(control, true, call);
  ASSERT_TRUE(token);
  const Reply started = control_start(control, true, call);
  ASSERT_TRUE(started) << started.error();
  const Json status = std::get<Json>(*started);
  EXPECT_EQ(status["token"], std::get<Json>(*token));
  const int port = status["port"].get<int>();
  EXPECT_GE(port, 47615);
  EXPECT_LE(port, 47634);
  EXPECT_EQ(status["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(show(control_start(control, true, call)), show(started)) << "a second start changes nothing";
  EXPECT_EQ(show(control_server(control, true, call)), show(started));

  EXPECT_EQ(show(control_stop(control, true, call)), "null");
  EXPECT_EQ(show(control_server(control, true, call)), R"({"running":false})");
  const Reply again = control_start(control, true, call);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Json>(*again)["token"], status["token"]) << "stopping keeps the token";
  // The port was freed at the stop, so the search finds it again, unless another program took it
  // in the meantime.
  const int again_port = std::get<Json>(*again)["port"].get<int>();
  if (again_port != port) {
    EXPECT_FALSE(can_bind(port)) << "port " << port << " was free but not taken";
  }
  control.stop();
}

// The desktop's credential store as the endpoint sees it, shared by successive runs.
struct FakeStore {
  std::optional<std::string> item;
  bool unreadable = false;  // left locked, say
  bool refuses = false;
  int saves = 0;
};

class FakeKept final : public KeptSecret {
 public:
  explicit FakeKept(FakeStore& store) : m_store(store) {}
  Result<std::optional<std::string>> load() override {
    if (m_store.unreadable) return fail("credential store: it stayed locked");
    return m_store.item;
  }
  Result<> save(const std::string& secret) override {
    if (m_store.refuses) return fail("credential store: it stayed locked");
    ++m_store.saves;
    m_store.item = secret;
    return {};
  }

 private:
  FakeStore& m_store;
};

// The token kept in the store, without its port.
std::optional<std::string> kept_token(const FakeStore& store) {
  if (!store.item) return std::nullopt;
  const auto kept = parse_kept_endpoint(*store.item);
  return kept ? std::optional<std::string>(kept->token) : store.item;
}

// A port of the endpoint's range that nothing holds now.
std::uint16_t free_port() {
  for (int i = Control::kPorts - 1; i >= 0; --i) {
    const auto port = static_cast<std::uint16_t>(Control::kFirstPort + i);
    if (can_bind(port)) return port;
  }
  return 0;
}

TEST(ControlCommands, TheTokenIsKeptAcrossRuns) {
  FakeHub hub;
  Invocation call;
  call.window = "main";
  // One run: a control endpoint started once; its token.
  auto run = [&](FakeStore& store) -> std::string {
    Control control(hub.sender(), std::make_unique<FakeKept>(store));
    const Reply started = control_start(control, true, call);
    EXPECT_TRUE(started) << started.error();
    control.stop();
    return started ? std::get<Json>(*started)["token"].get<std::string>() : std::string();
  };

  struct Case {
    const char* name;
    FakeStore store;
    bool keeps_what_was_there;  // the kept item comes back and stays
    int saves;
  };
  const Case cases[] = {
      {"nothing kept yet", {}, false, 1},
      {"a kept token", {kToken + " " + std::to_string(free_port()), false, false, 0}, true, 0},
      {"something that is not a token", {std::string("short"), false, false, 0}, false, 1},
      {"a store left locked", {kToken, true, false, 0}, true, 0},
      {"a store that refuses", {}, false, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = c.store.item;
    c.store.refuses = std::string(c.name) == "a store that refuses";
    const std::string first = run(c.store);
    EXPECT_EQ(c.store.saves, c.saves);
    EXPECT_TRUE(control::is_token(first)) << first;
    if (c.keeps_what_was_there) {
      EXPECT_EQ(c.store.item, before);
      if (!c.store.unreadable) EXPECT_EQ(first, kToken);
      else EXPECT_NE(first, *before) << "a token that cannot be read is not used, nor replaced";
    } else if (c.saves) {
      EXPECT_EQ(kept_token(c.store), first);
      EXPECT_EQ(run(c.store), first) << "the next run has the same token";
    } else {
      EXPECT_FALSE(c.store.item);
      EXPECT_NE(run(c.store), first) << "without a store every run has its own token";
    }
  }

  // A new token is kept in place of the old one; one that cannot be kept still replaces the old
  // one for the run, and says it was not kept.
  FakeStore store;
  const std::string old_token = run(store);
  {
    Control control(hub.sender(), std::make_unique<FakeKept>(store));
    const Reply renewed = control_new_token(control, true, call);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(std::get<Json>(*renewed), old_token);
    EXPECT_EQ(kept_token(store), std::get<Json>(*renewed).get<std::string>());

    store.refuses = true;
    const Reply refused = control_new_token(control, true, call);
    EXPECT_EQ(show(refused), error_text("the new token works until the program ends, but it could not be kept: "
                                        "credential store: it stayed locked"));
    const Reply started = control_start(control, true, call);
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(std::get<Json>(*started)["token"], std::get<Json>(*renewed));
    EXPECT_NE(std::get<Json>(*started)["token"], old_token);
    control.stop();
  }
}

// Listens on 127.0.0.1:`port` while it lives: in this process, or in a child that runs as user
// `uid` (another user's program).
class Listener {
 public:
  Listener(std::uint16_t port, std::optional<uid_t> uid) {
    if (!uid) {
      m_fd = listen_on(port);
      return;
    }
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    m_child = ::fork();
    if (m_child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(3);
      const int fd = listen_on(port);
      const char ok = fd >= 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char gone;
      (void)!::read(hold[0], &gone, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char ok = 0;
    m_listening = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~Listener() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_child > 0) {
      ::close(m_hold);
      ::waitpid(m_child, nullptr, 0);
    }
  }
  bool listening() const { return m_fd >= 0 || m_listening; }

 private:
  static int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int m_fd = -1;
  pid_t m_child = -1;
  int m_hold = -1;
  bool m_listening = false;
};

// The status line's code of one request with `token` to the endpoint at `port`.
int status_with_token(int port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Assistants set up earlier send the token to the port it was given out with, whoever holds it
// now. Free, it is used again; held by the person's own program, the endpoint does not move
// unless asked; held by another user's program, the token is replaced at once and the endpoint
// moves, and the store keeps the new token with the new port.
TEST(ControlPorts, ThePortBelongsToTheToken) {
  FakeHub hub;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string kept = kToken + " " + std::to_string(port);

  {
    FakeStore store{kept};
    Control control(hub.sender(), std::make_unique<FakeKept>(store));
    const Json status = control.start().value();
    EXPECT_EQ(status["port"], port);
    EXPECT_EQ(status["token"], kToken);
    EXPECT_EQ(status["kept"], true);
    EXPECT_FALSE(status.contains("moved"));
    EXPECT_EQ(store.saves, 0);
    control.stop();
  }
  {
    SCOPED_TRACE("held by the person's own program");
    FakeStore store{kept};
    Listener mine(port, std::nullopt);
    ASSERT_TRUE(mine.listening());
    Control control(hub.sender(), std::make_unique<FakeKept>(store));
    const std::string taken = R"({"running":false,"portTaken":{"port":)" + std::to_string(port) + R"(,"by":"you"}})";
    EXPECT_EQ(to_json_text(control.start().value()), taken);
    EXPECT_EQ(to_json_text(control.status()), taken);
    EXPECT_EQ(store.item, kept) << "nothing changes until the person chooses";
    const Json moved = control.start(true).value();
    EXPECT_EQ(moved["running"], true);
    EXPECT_NE(moved["port"], port);
    EXPECT_EQ(moved["token"], kToken) << "the person's own program is no stranger: the token stays";
    EXPECT_EQ(store.item, kToken + " " + std::to_string(moved["port"].get<int>()));
    control.stop();
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  {
    SCOPED_TRACE("held by another user's program");
    FakeStore store{kept};
    Listener theirs(port, 65534);
    ASSERT_TRUE(theirs.listening());
    Control control(hub.sender(), std::make_unique<FakeKept>(store), 100ms);  // the hub never answers
    const Json status = control.start().value();
    EXPECT_EQ(status["running"], true);
    EXPECT_NE(status["port"], port);
    const std::string token = status["token"];
    EXPECT_NE(token, kToken) << "a token another user may have been sent is not used again";
    EXPECT_EQ(status["moved"], Json::parse(R"({"from":)" + std::to_string(port) + R"(,"by":"another user"})"));
    EXPECT_EQ(store.item, token + " " + std::to_string(status["port"].get<int>()));
    EXPECT_EQ(status_with_token(status["port"], kToken), 401);
    EXPECT_EQ(status_with_token(status["port"], token), 200);
    const Json refused = control.status()["refused"];
    EXPECT_EQ(refused["count"], 1);
    EXPECT_EQ(refused["recent"][0]["reason"], "old token");
    control.stop();
  }
}

TEST(ControlPorts, TheKeptItemHoldsTheTokenAndItsPort) {
  const std::string last = std::to_string(Control::kFirstPort + Control::kPorts - 1);
  const struct {
    std::string text;
    std::optional<std::string> token;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {kToken + " 47620", kToken, 47620},
      {kToken + " " + last, kToken, Control::kFirstPort + Control::kPorts - 1},
      {kToken, kToken, Control::kFirstPort},   // kept before ports were
      {kToken + " 80", kToken, std::nullopt},  // outside the range: chosen again
      {kToken + " 47620x", kToken, std::nullopt},
      {kToken + " +47620", kToken, std::nullopt},
      {kToken + " 112151", kToken, std::nullopt},  // 47615 + 65536: past a port's size
      {kToken + " 99999999999", kToken, std::nullopt},
      {kToken + " ", kToken, std::nullopt},
      {"short 47620", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kept = parse_kept_endpoint(c.text);
    EXPECT_EQ(kept.has_value(), c.token.has_value()) << c.text;
    if (!kept || !c.token) continue;
    EXPECT_EQ(kept->token, *c.token) << c.text;
    EXPECT_EQ(kept->port, c.port) << c.text;
  }
  EXPECT_EQ(kept_endpoint_text(kToken, 47616), kToken + " 47616");
}

// The endpoint's connections leave descriptors for everything else the program opens: a quarter
// of them, and at least 256; half the connections at most are strangers.
TEST(ControlLimits, ConnectionCapsFollowTheDescriptorLimit) {
  const struct {
    std::uint64_t limit;
    std::size_t connections;
  } cases[] = {
      {0, 16},      {256, 16},     {300, 44},
      {512, 256},   {1024, 768},   {4096, 3072},
      {8192, 4096}, {20000, 4096}, {std::uint64_t{1} << 40, 4096},
  };
  for (const auto& c : cases) {
    const ConnectionCaps caps = connection_caps(c.limit);
    EXPECT_EQ(caps.connections, c.connections) << c.limit;
    EXPECT_EQ(caps.strangers, c.connections / 2) << c.limit;
    if (c.limit >= 512) {
      EXPECT_LE(caps.connections + 256, c.limit) << c.limit;
    }
  }
}

}  // namespace
}  // namespace shell
