// The HTTP client against real peers: the HTTPS stand-in server, reached through the CONNECT
// proxy as the service's host and trusted through a test authority.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/worker_pool.h"
#include "net/http.h"
#include "services.h"

namespace shell::net {
namespace {

using namespace std::chrono_literals;
using test_support::ServiceStandIn;

constexpr const char* kHost = "sync.tessarin.example";

class HttpClient : public testing::Test {
 protected:
  static void SetUpTestSuite() { service = new ServiceStandIn(kHost); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  // Tests look at the last request seen, and one waits until the list of requests is no longer
  // empty, so nothing may be left over from the test before.
  void SetUp() override { service->stand_in().reset(); }

  // What a shell started with the service's environment would use.
  static ClientEnv env() {
    // Both settings are needed: without the proxy the host is not found, and without the authority
    // the server's certificate is refused.
    ClientEnv e;
    e.proxy.proxy = service->proxy().url();
    e.trust.ca_file = service->certificates().ca.string();
    return e;
  }
  static Request get(const std::string& path) {
    Request r;
    r.url = std::string("https://") + kHost + path;
    return r;
  }
  static std::string token() { return service->stand_in().issue_token(); }

  static ServiceStandIn* service;
};
ServiceStandIn* HttpClient::service = nullptr;

TEST_F(HttpClient, ReachesTheServiceThroughTheProxyWithItsSettings) {
  const std::string t = token();
  Request r = get("/api/v1/me");
  r.headers.emplace_back("Authorization", "Bearer " + t);
  auto answer = send(r, env());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->json()["data"]["user"]["email"], "ada@example.com");
  ASSERT_NE(answer->header("content-type"), nullptr);
  EXPECT_EQ(*answer->header("CONTENT-TYPE"), "application/json");
  // The URL names no port, so the CONNECT must carry 443, the default for https.
  EXPECT_EQ(service->proxy().connects().back(), std::string(kHost) + ":443");

  const Json seen = service->stand_in().requests().back();
  EXPECT_EQ(seen["headers"]["user-agent"], "Tessarin-desktop/0.4.0");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer " + t);
}

TEST_F(HttpClient, JsonAndRawBodiesGoWithTheirContentType) {
  Request json = get("/api/v1/device/code");
  json.method = "POST";
  json.set_json(Json{{"client_name", "Glimmerstave (pc)"}, {"platform", "linux"}});
  auto answer = send(json, env());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  Json seen = service->stand_in().requests().back();
  EXPECT_EQ(seen["headers"]["content-type"], "application/json; charset=utf-8");
  // The raw string needs the delimiter J because the text itself holds )" after "pc", which would
  // end a plain raw string there.
  EXPECT_EQ(seen["body"], R"J({"client_name":"Glimmerstave (pc)","platform":"linux"})J");

  Request raw = get("/api/v1/sync/a");
  raw.method = "POST";
  raw.headers = {{"Authorization", "Bearer " + token()}, {"Content-Type", "image/png"}, {"X-Extra", "1"}};
  // The length is given because of the NUL inside: without it the string would end after 4 bytes,
  // and the size of 7 checked below would not be met.
  const std::string bytes("\x89PNG\0\r\n", 7);
  raw.body_ref = bytes;
  ASSERT_TRUE(send(raw, env()));
  seen = service->stand_in().requests().back();
  EXPECT_EQ(seen["headers"]["content-type"], "image/png");
  EXPECT_EQ(seen["headers"]["x-extra"], "1");
  EXPECT_EQ(seen["size"], 7);
  // libcurl can add "Expect: 100-continue" to a POST by itself, so its absence is checked.
  EXPECT_FALSE(seen["headers"].contains("expect"));

  // An empty POST carries no invented content type.
  Request empty = get("/api/v1/logout");
  empty.method = "POST";
  ASSERT_TRUE(send(empty, env()));
  seen = service->stand_in().requests().back();
  // libcurl labels a POST as a URL-encoded form unless told otherwise; that default must not reach
  // the service.
  EXPECT_FALSE(seen["headers"].contains("content-type"));
  EXPECT_EQ(seen["headers"]["content-length"], "0");
}

TEST_F(HttpClient, StatusesOfEveryClassAreAnswers) {
  for (int status : {201, 302, 401, 429, 500, 503}) {
    // The override serves a single request. A client that followed the 302 to /y, or tried again
    // after the 429 or 503, would get some other answer and fail the checks on status and body.
    service->stand_in().override_next({{"path", "/x"},
                                       {"times", 1},
                                       {"status", status},
                                       {"body", "b"},
                                       {"headers", {{"Location", "/y"}, {"Retry-After", "3"}}}});
    auto answer = send(get("/x"), env());
    ASSERT_TRUE(answer) << status << ": " << answer.error();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "b");
    EXPECT_EQ(*answer->header("retry-after"), "3");
  }
  // Not JSON, empty: null.
  EXPECT_EQ(send(get("/x"), env())->json(), Json(nullptr));
}

TEST_F(HttpClient, AnUntrustedServerIsRefused) {
  ClientEnv untrusted = env();
  // Only the trust is dropped. The proxy stays, so the request still gets as far as the server's
  // certificate and fails there.
  untrusted.trust = {};
  auto answer = send(get("/api/v1/me"), untrusted);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
}

TEST_F(HttpClient, TheBodyCapStopsLongAnswers) {
  // 11 MiB is 11534336 bytes, over the cap of 10485760. A plain answer can announce its length in
  // the head, but a chunked one has none, so there the excess shows only by counting what arrives.
  for (bool chunked : {false, true}) {
    service->stand_in().override_next(
        {{"path", "/big"}, {"times", 1}, {"kind", "big"}, {"size", 11 * 1024 * 1024}, {"chunked", chunked}});
    auto answer = send(get("/big"), env());
    ASSERT_FALSE(answer) << "chunked " << chunked;
    EXPECT_EQ(answer.error(), "the answer is larger than 10485760 bytes");
  }
  // Read as JSON, an overlong answer is an answer without a body.
  service->stand_in().override_next(
      {{"path", "/big"}, {"times", 1}, {"status", 201}, {"kind", "big"}, {"size", 11 * 1024 * 1024}});
  Request as_json = get("/big");
  as_json.over_cap_drops_body = true;
  auto dropped = send(as_json, env());
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->status, 201);
  EXPECT_TRUE(dropped->body_over_cap);
  EXPECT_EQ(dropped->json(), Json(nullptr));

  // The cap is inclusive: a body of exactly 10485760 bytes is still delivered whole.
  service->stand_in().override_next({{"path", "/big"}, {"times", 1}, {"kind", "big"}, {"size", 10485760}});
  auto exact = send(get("/big"), env());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 10485760u);
}

TEST_F(HttpClient, TheTimeLimitEndsAHangingAnswer) {
  service->stand_in().override_next({{"path", "/hang"}, {"times", 1}, {"kind", "hang"}, {"seconds", 30}});
  Request r = get("/hang");
  r.time_limit = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto answer = send(r, env());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Timeout"), std::string::npos) << answer.error();
  // The server would hang for 30 seconds, so ending within 10 shows that the client's own limit of
  // 1 second did it; the gap leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A service that stops sending part-way ends the transfer once it has sent too little for too
// long, well before the overall limit, and says so.
TEST_F(HttpClient, AStalledTransferEnds) {
  service->stand_in().override_next(
      {{"path", "/stall"}, {"times", 1}, {"kind", "stall"}, {"size", 1 << 20}, {"after", 4096}, {"seconds", 60}});
  UniqueFd fd(memfd_create("download", MFD_CLOEXEC));
  Request r = get("/stall");
  // Only the period is shortened. The rate of 1024 bytes a second in the expected error is the
  // request's default.
  r.low_speed.period = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto got = download(r, fd.get(), {}, {}, env());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the transfer stalled: less than 1024 bytes a second for 2 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The pieces of a body can be refused as they come, before they are written.
  service->stand_in().override_next({{"path", "/pkg"}, {"times", 1}, {"kind", "big"}, {"size", 3 * 1024 * 1024}});
  UniqueFd other(memfd_create("download", MFD_CLOEXEC));
  std::size_t allowed = 1 << 20;
  auto stopped = download(
      get("/pkg"), other.get(), {},
      [&](std::size_t n) -> Result<> {
        // The comparison has to come before the subtraction: the budget is unsigned and would wrap
        // round to a huge number. With 1 MiB allowed and 3 MiB sent, some piece must be refused.
        if (n > allowed) return fail("no room");
        allowed -= n;
        return {};
      },
      env());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no room");
  EXPECT_LE(lseek(other.get(), 0, SEEK_END), 1 << 20);
}

// A request in flight on a worker ends when the worker's pool stops, as at the end of the run:
// the pool's stop then does not wait for the answer, and no transfer outlives it.
TEST_F(HttpClient, ARequestInFlightEndsWhenItsPoolStops) {
  service->stand_in().override_next({{"path", "/hang"}, {"times", 1}, {"kind", "hang"}, {"seconds", 60}});
  // Declared before the pool, so it is destroyed after it: the job writes here by reference. Being
  // optional, it also tells a job that never finished from one whose request failed.
  std::optional<Result<Response>> answer;
  WorkerPool pool(1);
  pool.spawn([&] { answer = send(get("/hang"), env()); });
  // Waits up to 20 seconds (400 times 50 ms) for the request to arrive, since stopping the pool
  // earlier would not test a request in flight.
  for (int i = 0; i < 400 && service->stand_in().requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(service->stand_in().requests().empty()) << "the request never arrived";
  // The answer is read right afterwards without a lock, which relies on stop() returning only once
  // the job has ended.
  pool.stop();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "the shell is ending");
  // Off any pool's threads a request is not stopped so.
  EXPECT_FALSE(WorkerPool::stopping());
}

TEST_F(HttpClient, AResetMidBodyFails) {
  service->stand_in().override_next({{"path", "/reset"}, {"times", 1}, {"kind", "reset"}});
  auto answer = send(get("/reset"), env());
  EXPECT_FALSE(answer);
}

TEST_F(HttpClient, DownloadsStreamToADescriptor) {
  UniqueFd fd(memfd_create("download", MFD_CLOEXEC));
  // The 5 extra bytes make the size, 3145733, no multiple of a round block, so a short last piece
  // must be written too.
  service->stand_in().override_next({{"path", "/pkg"}, {"times", 1}, {"kind", "big"}, {"size", 3 * 1024 * 1024 + 5}});
  Request r = get("/pkg");
  r.body_cap = 200 * 1024 * 1024;
  int seen_status = 0;
  auto got = download(
      r, fd.get(),
      [&](const ResponseHead& head) -> Result<> {
        seen_status = head.status;
        return {};
      },
      {}, env());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(got->size, 3u * 1024 * 1024 + 5);
  // The descriptor's offset is left at the end of the body, so a caller that wants to read it back
  // must seek first.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(got->size));

  // The head check can refuse before a byte is written.
  UniqueFd other(memfd_create("download", MFD_CLOEXEC));
  service->stand_in().override_next({{"path", "/pkg"}, {"times", 1}, {"status", 404}, {"body", "gone"}});
  auto refused = download(
      r, other.get(),
      [](const ResponseHead& head) -> Result<> {
        // A 404 is no failure in itself; it is this check's error that becomes the download's, and
        // it keeps the body "gone" out of the file.
        if (head.status != 200) return fail("status " + std::to_string(head.status));
        return {};
      },
      {}, env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "status 404");
  EXPECT_EQ(lseek(other.get(), 0, SEEK_END), 0);
}

TEST_F(HttpClient, ProxyOrderIsHonouredAndNoProxyGoesDirect) {
  // A NO_PROXY entry for the host sends it direct, where the name does not resolve here.
  ClientEnv direct = env();
  direct.proxy.no_proxy = kHost;
  auto answer = send(get("/api/v1/me"), direct);
  EXPECT_FALSE(answer);
  // The variables come from a function, so the test can supply them without touching the process's
  // own environment.
  const auto env_vars = ClientEnv::from([&](std::string_view name) -> std::optional<std::string> {
    if (name == "https_proxy") return service->proxy().url();
    if (name == "SSL_CERT_FILE") return service->certificates().ca.string();
    return std::nullopt;
  });
  auto through = send(get("/api/v1/me"), env_vars);
  ASSERT_TRUE(through) << through.error();
  // No token was sent, hence 401. Getting any status at all shows that both variables were used,
  // as the request would otherwise have failed before an answer.
  EXPECT_EQ(through->status, 401);
}

}  // namespace
}  // namespace shell::net
