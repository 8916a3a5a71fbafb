// The account end to end: the real shell, the desktop's keyring (gnome-keyring on the test
// desktop's private bus), and the HTTPS stand-in service reached through a CONNECT proxy named
// in HTTPS_PROXY and trusted through SSL_CERT_FILE, as a person behind a proxy reaches the
// real service.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "harness.h"
#include "services.h"

namespace e2e {
namespace {

const std::string kHost = SHELL_SERVICE_HOST;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string keyring_attributes() {
  return std::string("service ") + SHELL_APP_ID + " username " + kHost + " target default";
}

// The token in the desktop's keyring, or "".
std::string keyring_token() {
  std::string out;
  run_command("secret-tool lookup " + keyring_attributes() + " 2>/dev/null", &out);
  return out;
}

void keyring_store(const std::string& secret) {
  ASSERT_EQ(run_command("printf %s " + quote(secret) + " | secret-tool store --label=test " + keyring_attributes()), 0);
}

// Saves what the screen shows of a window. The screen, not the window, is read: the web view
// draws through the compositor, which a window capture misses.
void capture_window(const std::string& id, const fs::path& shot) {
  auto info = window_info(id);
  if (!info) return;
  const std::string geometry = std::to_string(info->width) + "x" + std::to_string(info->height) + "+" +
                               std::to_string(info->x) + "+" + std::to_string(info->y);
  run_command("import -window root -crop " + geometry + " +repage " + quote(shot.string()) + " 2>/dev/null");
}

// The colour of one pixel of an image, as ImageMagick names it: "srgb(251,250,247)".
std::string pixel(const fs::path& shot, int x, int y) {
  std::string out;
  run_command("convert " + quote(shot.string()) + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                  "}]' info: 2>/dev/null",
              &out);
  return out;
}

// The share of an image's pixels that have (nearly) this colour.
double colour_share(const fs::path& shot, const std::string& colour) {
  std::string out;
  run_command("convert " + quote(shot.string()) + " -fuzz 3% -fill black +opaque '" + colour +
                  "' -fill white -opaque '" + colour + "' -format '%[fx:mean]' info: 2>/dev/null",
              &out);
  try {
    return std::stod(out);
  } catch (...) {
    return 0;
  }
}

// Installs a recorder of published statuses in the page.
const char* kRecord = R"(
  window.changes = [];
  tessarinDesktop.account.onChange((s) => window.changes.push(s));
  return true;)";

class Account : public ShellTest {
 protected:
  static void SetUpTestSuite() { service = new test_support::ServiceStandIn(kHost); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    stand_in().reset();
    stand_in().settings({{"interval", 1}});
  }

  test_support::StandIn& stand_in() { return service->stand_in(); }
  void views_in_scheme(const std::string& scheme);

  void start(Shell::Options options = {}) {
    box.write_app(server);
    for (const auto& [k, v] : service->env()) options.env.emplace(k, v);
    for (const char* k : {"ALL_PROXY", "all_proxy", "https_proxy", "HTTP_PROXY", "http_proxy", "no_proxy"})
      options.unset_env.push_back(k);
    ASSERT_TRUE(launch(std::move(options)));
    ASSERT_EQ(main().eval(kRecord), true);
  }

  Json changes() { return main().eval("return window.changes"); }
  // Waits until a published status has this state; returns it.
  Json wait_for_state(const std::string& state, std::chrono::milliseconds timeout = 20s) {
    Json found;
    eventually(
        [&] {
          for (const auto& c : changes()) {
            if (c["state"] == state) found = c;
          }
          return !found.is_null();
        },
        timeout);
    EXPECT_FALSE(found.is_null()) << "no change to " << state << "; saw " << changes().dump();
    return found;
  }
  Json requests_to(const std::string& path) {
    Json out = Json::array();
    for (const auto& r : stand_in().requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  static test_support::ServiceStandIn* service;
};
test_support::ServiceStandIn* Account::service = nullptr;

TEST_F(Account, SignInApprovedKeepsTheTokenInTheKeyringOnly) {
  start();
  Json waiting = main().eval("return await tessarinDesktop.account.signIn()");
  EXPECT_EQ(waiting["state"], "waiting");
  ASSERT_TRUE(waiting["code"].is_string());
  EXPECT_EQ(waiting["verificationUri"], "https://" + kHost + "/device");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(waiting["expiresAt"].get<std::uint64_t>()), static_cast<double>(now + 600), 5);

  const Json code_request = requests_to("/api/v1/device/code").at(0);
  EXPECT_EQ(Json::parse(code_request["body"].get<std::string>())["platform"], "linux");
  EXPECT_EQ(code_request["headers"]["user-agent"], "Tessarin-desktop/0.4.0");
  EXPECT_FALSE(code_request["headers"].contains("authorization"));
  EXPECT_EQ(service->proxy().connects().at(0), kHost + ":443");
  // The browser was sent to the service's own page for the code.
  ASSERT_TRUE(eventually([&] { return !box.read_opened_urls().empty(); }));
  EXPECT_EQ(box.read_opened_urls().at(0), "https://" + kHost + "/device?code=" + waiting["code"].get<std::string>());

  stand_in().control("POST", "/approve");
  const Json signed_in = wait_for_state("signed_in");
  EXPECT_EQ(signed_in["user"], Json::parse(R"({"name":"Ada Lovelace","email":"ada@example.com"})"));
  const std::string token = stand_in().state()["codes"].at(0)["token"].get<std::string>();
  EXPECT_EQ(keyring_token(), token);
  EXPECT_EQ(requests_to("/api/v1/me").back()["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(main().eval("return await tessarinDesktop.account.status()"), signed_in);
}

TEST_F(Account, AFreshStartWithAStoredTokenPublishesOnlyTheUserLookUp) {
  keyring_store(stand_in().issue_token());
  start();
  Json status = main().eval("return await tessarinDesktop.account.status()");
  EXPECT_EQ(status, Json::parse(R"({"state":"signed_in","user":{"name":"Ada Lovelace","email":"ada@example.com"},
      "code":null,"verificationUri":null,"expiresAt":null,"reason":null,"message":null})"));
  Json seen = changes();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0], status);

  // A value without the token prefix is no token: signed out, and sign-out sends nothing.
  main().eval("await tessarinDesktop.account.signOut(); return null");
  keyring_store("nope-not-a-token");
  const size_t before = stand_in().requests().size();
  Json out = main().eval("return await tessarinDesktop.account.signOut()");
  EXPECT_EQ(out["state"], "signed_out");
  EXPECT_EQ(out["message"], nullptr);
  EXPECT_EQ(stand_in().requests().size(), before);
  EXPECT_EQ(keyring_token(), "");
}

TEST_F(Account, SignInEndings) {
  start();
  // Denied on the website.
  main().eval("await tessarinDesktop.account.signIn(); return null");
  stand_in().control("POST", "/deny");
  Json denied = wait_for_state("signed_out");
  EXPECT_EQ(denied["reason"], "denied");
  EXPECT_EQ(denied["message"], "The sign-in was turned down on the website.");

  // A code that has run out before the first poll: no token request is sent.
  main().eval("window.changes.length = 0; return null");
  stand_in().settings({{"expires_in", 0}});
  const size_t token_requests = requests_to("/api/v1/device/token").size();
  Json waiting = main().eval("return await tessarinDesktop.account.signIn()");
  EXPECT_NEAR(static_cast<double>(waiting["expiresAt"].get<std::uint64_t>()), static_cast<double>(std::time(nullptr)),
              3);
  Json expired = wait_for_state("signed_out");
  EXPECT_EQ(expired["reason"], "expired");
  EXPECT_EQ(expired["message"], "The code ran out before it was approved. Ask for a new one.");
  EXPECT_EQ(requests_to("/api/v1/device/token").size(), token_requests);

  // Throttled: the service's message, as the failure and in the status.
  stand_in().override_next({{"method", "POST"},
                            {"path", "/api/v1/device/code"},
                            {"times", 1},
                            {"status", 429},
                            {"json", {{"message", "Too many sign-ins. Wait a minute."}}}});
  Outcome throttled = main().run("return await tessarinDesktop.account.signIn()");
  EXPECT_FALSE(throttled.ok);
  EXPECT_EQ(throttled.error, "Too many sign-ins. Wait a minute.");
  EXPECT_EQ(throttled.code, "error");
  Json status = main().eval("return await tessarinDesktop.account.status()");
  EXPECT_EQ(status["reason"], "throttled");
  EXPECT_EQ(status["message"], "Too many sign-ins. Wait a minute.");

  // No device code, or no JSON at all: the default text.
  for (const Json& body : {Json{{"json", {{"data", Json::array()}}}}, Json{{"body", "<html>oops</html>"}}}) {
    Json o = {{"method", "POST"}, {"path", "/api/v1/device/code"}, {"times", 1}, {"status", 200}};
    o.update(body);
    stand_in().override_next(o);
    Outcome failed = main().run("return await tessarinDesktop.account.signIn()");
    EXPECT_EQ(failed.error, "The website did not give a code. Try again in a minute.");
    EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).reason"), "error");
  }
  EXPECT_EQ(keyring_token(), "");
}

TEST_F(Account, OnlyTheLatestOfTwoSignInsCompletes) {
  start();
  Json first = main().eval("return await tessarinDesktop.account.signIn()");
  Json second = main().eval("return await tessarinDesktop.account.signIn()");
  ASSERT_NE(first["code"], second["code"]);
  stand_in().control("POST", "/approve", {{"user_code", first["code"]}});
  std::this_thread::sleep_for(2500ms);  // the first poll sees its approval, and ends silently
  EXPECT_EQ(keyring_token(), "");
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).state"), "waiting");
  stand_in().control("POST", "/approve", {{"user_code", second["code"]}});
  wait_for_state("signed_in");
  const Json codes = stand_in().state()["codes"];
  EXPECT_EQ(keyring_token(), codes.at(1)["token"]);
}

// A sign-in whose code arrives after another sign-in, or a sign-out, overtook it shows nothing:
// the code on screen is always the one being polled for.
TEST_F(Account, ASignInOvertakenWhileItsCodeIsOnItsWayShowsNothing) {
  start();
  const Json slow = {
      {"method", "POST"}, {"path", "/api/v1/device/code"}, {"times", 1}, {"kind", "slow"}, {"seconds", 2}};
  stand_in().override_next(slow);
  main().eval("window.late = tessarinDesktop.account.signIn(); return null");
  std::this_thread::sleep_for(500ms);  // the first request is with the service
  const Json second = main().eval("return await tessarinDesktop.account.signIn()");
  ASSERT_EQ(second["state"], "waiting");
  const Json late = main().eval("return await window.late");
  EXPECT_EQ(late["code"], second["code"]) << late;  // the standing status, not its own code
  Json status = main().eval("return await tessarinDesktop.account.status()");
  EXPECT_EQ(status["state"], "waiting");
  EXPECT_EQ(status["code"], second["code"]);

  stand_in().override_next(slow);
  main().eval("window.late = tessarinDesktop.account.signIn(); return null");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.signOut()).state"), "signed_out");
  EXPECT_EQ(main().eval("return (await window.late).state"), "signed_out");
  status = main().eval("return await tessarinDesktop.account.status()");
  EXPECT_EQ(status["state"], "signed_out");
  EXPECT_FALSE(status.contains("code") && !status["code"].is_null()) << status;
}

// A sign-out while an approved sign-in still looks up its user wins: the sign-in neither stands
// nor leaves its token behind.
TEST_F(Account, ASignOutWhileTheSignInCompletesWins) {
  start();
  main().eval("await tessarinDesktop.account.signIn(); return null");
  stand_in().override_next({{"method", "GET"}, {"path", "/api/v1/me"}, {"times", 1}, {"kind", "slow"}, {"seconds", 2}});
  stand_in().control("POST", "/approve");
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/v1/me").empty(); })) << "the sign-in never got its token";
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.signOut()).state"), "signed_out");
  std::this_thread::sleep_for(2500ms);  // the user look-up has ended
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).state"), "signed_out");
  EXPECT_EQ(changes().back()["state"], "signed_out") << changes();
  EXPECT_EQ(keyring_token(), "");
}

TEST_F(Account, CancelWhileWaitingEndsThePoll) {
  start();
  main().eval("await tessarinDesktop.account.signIn(); return null");
  Json cancelled = main().eval("return await tessarinDesktop.account.cancel()");
  EXPECT_EQ(cancelled["state"], "signed_out");
  stand_in().control("POST", "/approve");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).state"), "signed_out");
  EXPECT_EQ(keyring_token(), "");
  EXPECT_EQ(stand_in().state()["codes"].at(0)["token"], nullptr);
}

TEST_F(Account, SignOutTellsTheServiceAndNamesTheSecurityPageWhenItCannot) {
  start();
  const std::string unconfirmed =
      "Signed out on this computer. The website could not be reached: the sign-in is also "
      "listed on " +
      kHost + "/account/security, where you can remove it.";
  const std::pair<Json, Json> cases[] = {
      {Json(nullptr), Json(nullptr)},  // the stand-in's own 200
      {Json{{"status", 401}, {"json", {{"code", "invalid_token"}}}}, Json(nullptr)},
      {Json{{"status", 500}}, Json(unconfirmed)},
      {Json{{"kind", "reset"}}, Json(unconfirmed)},
  };
  for (const auto& [answer, message] : cases) {
    const std::string token = stand_in().issue_token();
    keyring_store(token);
    if (!answer.is_null()) {
      Json o = {{"method", "POST"}, {"path", "/api/v1/logout"}, {"times", 1}};
      o.update(answer);
      stand_in().override_next(o);
    }
    Json out = main().eval("return await tessarinDesktop.account.signOut()");
    EXPECT_EQ(out["state"], "signed_out") << answer.dump();
    EXPECT_EQ(out["message"], message) << answer.dump();
    EXPECT_EQ(requests_to("/api/v1/logout").back()["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(keyring_token(), "") << answer.dump();
  }
  // Without a token: no request, no message.
  const size_t before = requests_to("/api/v1/logout").size();
  Json out = main().eval("return await tessarinDesktop.account.signOut()");
  EXPECT_EQ(out["message"], nullptr);
  EXPECT_EQ(requests_to("/api/v1/logout").size(), before);
}

TEST_F(Account, WithoutACredentialStoreTheFreshTokenIsLoggedOut) {
  start({.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}});
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).state"), "signed_out");
  main().eval("await tessarinDesktop.account.signIn(); return null");
  stand_in().control("POST", "/approve");
  Json failed = wait_for_state("signed_out");
  EXPECT_EQ(failed["reason"], "error");
  EXPECT_EQ(failed["message"], "This computer's credential store refused the sign-in (no credential store).");
  const std::string token = stand_in().state()["codes"].at(0)["token"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/v1/logout").empty(); }));
  EXPECT_EQ(requests_to("/api/v1/logout").at(0)["headers"]["authorization"], "Bearer " + token);
}

// The end of the run does not wait for the service: cloud requests still in flight are ended
// (not left running while the process's exit takes the TLS library down) and the shell ends at
// once, with status 0.
TEST_F(Account, TheEndStopsCloudRequestsInFlight) {
  keyring_store(stand_in().issue_token());
  start();
  stand_in().override_next({{"path", "/api/v1/sync/slow"}, {"times", 3}, {"kind", "hang"}, {"seconds", 60}});
  main().eval(R"(
    for (let i = 0; i < 3; ++i) tessarinDesktop.cloud.request({ path: "/api/v1/sync/slow" }).catch(() => {});
    return null;)");
  ASSERT_TRUE(eventually([&] { return requests_to("/api/v1/sync/slow").size() == 3; }, 20s));
  ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
  const auto status = shell->wait(10s);
  ASSERT_TRUE(status) << "the end waited for the service";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << shell->stderr_text();
  EXPECT_EQ(shell->stderr_text().find("left unfinished"), std::string::npos) << shell->stderr_text();
}

TEST_F(Account, CloudRequestsCarryBytesAndADeadTokenSignsOut) {
  keyring_store(stand_in().issue_token());
  start();
  Json got = main().eval(R"(
    const cloud = tessarinDesktop.cloud;
    const bytes = new Uint8Array(300000).map((_, i) => (i * 7) & 255);
    const put = await cloud.request({ method: "post", path: "/api/v1/sync/drawing.bin", body: bytes, contentType: "image/x-test" });
    const back = await cloud.request({ path: "/api/v1/sync/drawing.bin" });
    const list = await cloud.request({ path: "/api/v1/sync/" });
    const me = await cloud.request({ path: "/api/v1/me?fields=name" });
    const same = back.body.length === bytes.length && back.body.every((b, i) => b === bytes[i]);
    return { put: [put.status, put.headers, put.json()], back: [back.status, back.headers, same],
             list: list.json(), me: me.status };)");
  EXPECT_EQ(got["put"], Json::parse(R"([200, {"content-type":"application/json","x-tessarin-version":"1"},
                                         {"data":{"name":"drawing.bin","size":300000}}])"));
  EXPECT_EQ(got["back"], Json::parse(R"([200, {"content-type":"image/x-test"}, true])"));
  EXPECT_EQ(got["list"]["data"][0]["name"], "drawing.bin");
  EXPECT_EQ(got["me"], 200);

  // A 403 naming a dead token changes nothing; a 401 does.
  stand_in().override_next(
      {{"path", "/api/v1/sync/a"}, {"times", 1}, {"status", 403}, {"json", {{"code", "token_expired"}}}});
  EXPECT_EQ(main().eval("return (await tessarinDesktop.cloud.request({ path: '/api/v1/sync/a' })).status"), 403);
  EXPECT_NE(keyring_token(), "");
  stand_in().override_next({{"path", "/api/v1/sync/a"},
                            {"times", 1},
                            {"status", 401},
                            {"json", {{"code", "token_expired"}}},
                            {"headers", {{"Retry-After", "5"}}}});
  Json dead = main().eval(R"(
    const r = await tessarinDesktop.cloud.request({ path: '/api/v1/sync/a' });
    return [r.status, r.headers];)");
  EXPECT_EQ(dead, Json::parse(R"([401, {"content-type":"application/json","retry-after":"5"}])"));
  Json revoked = wait_for_state("signed_out");
  EXPECT_EQ(revoked["reason"], "revoked");
  EXPECT_EQ(keyring_token(), "");
  Outcome after = main().run("return await tessarinDesktop.cloud.request({ path: '/api/v1/sync/a' })");
  EXPECT_EQ(after.code, "signed_out");
  EXPECT_EQ(after.error, "signed_out: sign in to " + kHost + " first");
}

TEST_F(Account, BadAnswersFromTheServiceLeaveTheShellResponsive) {
  keyring_store(stand_in().issue_token());
  start();
  // A user look-up that is too long to read: signed in without a user.
  // A user look-up too long to read counts as null: a user without name or email.
  stand_in().override_next({{"path", "/api/v1/me"},
                            {"times", 1},
                            {"kind", "big"},
                            {"size", 11 * 1024 * 1024},
                            {"content_type", "application/json"}});
  Json status = main().eval("return await tessarinDesktop.account.status()");
  EXPECT_EQ(status["state"], "signed_in");
  EXPECT_EQ(status["user"], Json::parse(R"({"name":null,"email":null})"));
  // A failed look-up leaves the user unknown; wrong member types are copied as they came; a
  // `data` that is an array holds no user. (Cancel forgets the user, so the next status asks.)
  const std::pair<Json, Json> lookups[] = {
      {Json{{"status", 500}}, Json(nullptr)},
      {Json{{"json", {{"data", {{"user", {{"name", 42}, {"email", {1, 2}}}}}}}}},
       Json::parse(R"({"name":42,"email":[1,2]})")},
      {Json{{"json", {{"data", Json::array({1})}}}}, Json::parse(R"({"name":null,"email":null})")},
      {Json{{"body", "not json"}}, Json::parse(R"({"name":null,"email":null})")},
  };
  for (const auto& [answer, user] : lookups) {
    main().eval("await tessarinDesktop.account.cancel(); return null");
    Json o = {{"path", "/api/v1/me"}, {"times", 1}};
    o.update(answer);
    stand_in().override_next(o);
    status = main().eval("return await tessarinDesktop.account.status()");
    EXPECT_EQ(status["state"], "signed_in") << answer.dump();
    EXPECT_EQ(status["user"], user) << answer.dump();
  }

  // A cloud body past the cap, and one cut off by a reset: network failures.
  stand_in().override_next({{"path", "/api/v1/sync/huge"}, {"times", 1}, {"kind", "big"}, {"size", 250 * 1024 * 1024}});
  Outcome huge = main().run("return await tessarinDesktop.cloud.request({ path: '/api/v1/sync/huge' })", 60s);
  EXPECT_EQ(huge.code, "network");
  EXPECT_EQ(huge.error, "network: the answer is larger than 209715200 bytes");
  stand_in().override_next({{"path", "/api/v1/sync/cut"}, {"times", 1}, {"kind", "reset"}});
  Outcome cut = main().run("return await tessarinDesktop.cloud.request({ path: '/api/v1/sync/cut' })");
  EXPECT_EQ(cut.code, "network");

  // A hanging answer holds only its own call.
  stand_in().override_next({{"path", "/api/v1/sync/slow"}, {"times", 1}, {"kind", "hang"}, {"seconds", 30}});
  main().eval(
      "window.slow = tessarinDesktop.cloud.request({ path: '/api/v1/sync/slow' }).catch(e => e.code); return null");
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  EXPECT_EQ(main().eval("return (await tessarinDesktop.account.status()).state"), "signed_in");
}

// What the memory files that the processes hold open hold together, in bytes, each file counted
// once: the cloud answers on their way to a page (in the shell, and in the web process's queue of
// messages that the page has not taken yet), among others. A page's buffer is a mapping, not an
// open file, once the page has it.
std::uint64_t memory_file_bytes(const std::vector<pid_t>& pids) {
  std::uint64_t total = 0;
  std::set<ino_t> seen;
  std::error_code ec;
  for (const pid_t pid : pids) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("/memfd:")) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && seen.insert(st.st_ino).second) {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

// Two hundred cloud requests to a service that hangs take the network's share; file commands,
// the account's commands and the rest answer as usual meanwhile.
TEST_F(Account, AServiceThatHangsHoldsUpNoOtherCommand) {
  keyring_store(stand_in().issue_token());
  box.write("files/notes.txt", "hello");
  Shell::Options options;
  options.args = {(box.files() / "notes.txt").string()};
  start(options);
  stand_in().override_next({{"path", "/api/v1/sync/stuck"}, {"kind", "hang"}, {"seconds", 100}});
  main().eval(R"(
    window.stuck = Array.from({ length: 200 },
      () => tessarinDesktop.cloud.request({ path: "/api/v1/sync/stuck" }).catch((e) => e.code));
    return null)");
  ASSERT_TRUE(eventually([&] { return requests_to("/api/v1/sync/stuck").size() >= 16; }, 20s));

  const std::string path = (box.files() / "notes.txt").string();
  const struct {
    const char* name;
    std::string script;
    Json expected;
  } calls[] = {
      {"info", "return (await tessarinDesktop.info()).windowId", "main"},
      {"read", "return new TextDecoder().decode(await tessarinDesktop.readFile(" + Json(path).dump() + "))", "hello"},
      {"status", "return (await tessarinDesktop.account.status()).state", "signed_in"},
      {"sign-out", "return (await tessarinDesktop.account.signOut()).state", "signed_out"},
  };
  for (const auto& c : calls) {
    const auto t = std::chrono::steady_clock::now();
    Outcome got = main().run(c.script, 30s);
    const auto took = std::chrono::steady_clock::now() - t;
    EXPECT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(got.value, c.expected) << c.name;
    EXPECT_LT(took, 5s) << c.name << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    std::printf("%s answered in %lld ms while 200 cloud requests hang\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_EQ(keyring_token(), "");
}

// The account's own calls wait on the service too: a hundred sign-ins, sign-outs and status
// look-ups to a service that hangs keep their share busy, and the file commands answer as usual.
TEST_F(Account, AccountCallsToAServiceThatHangsHoldUpNoFileCommand) {
  keyring_store(stand_in().issue_token());
  box.write("files/notes.txt", "hello");
  for (const char* path : {"/api/v1/device/code", "/api/v1/logout", "/api/v1/me"}) {
    stand_in().override_next({{"path", path}, {"kind", "hang"}, {"seconds", 100}});
  }
  Shell::Options options;
  options.args = {(box.files() / "notes.txt").string()};
  start(options);
  main().eval(R"(
    const calls = [() => tessarinDesktop.account.signIn(), () => tessarinDesktop.account.signOut(),
                   () => tessarinDesktop.account.status()];
    window.hanging = Array.from({ length: 100 }, (_, i) => calls[i % 3]().catch((e) => e.code));
    return null)");
  ASSERT_TRUE(eventually(
      [&] {
        return requests_to("/api/v1/device/code").size() + requests_to("/api/v1/logout").size() +
                   requests_to("/api/v1/me").size() >=
               8;
      },
      20s));

  const std::string path = (box.files() / "notes.txt").string();
  for (int i = 0; i < 3; ++i) {
    const auto t = std::chrono::steady_clock::now();
    Outcome got =
        main().run("return new TextDecoder().decode(await tessarinDesktop.readFile(" + Json(path).dump() + "))", 30s);
    const auto took = std::chrono::steady_clock::now() - t;
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, "hello");
    EXPECT_LT(took, 5s) << "a read took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms while the account's calls hang";
  }
}

// Eight answers of 190 MB at once: they take turns for the memory set aside for answers in
// flight, and every one arrives whole; those that do not announce their length wait for room as
// the others do. An answer counts until the page has it: a page whose main thread is busy does
// not let answers pile up in its web process's queue.
TEST_F(Account, CloudAnswersInFlightShareABoundedAmountOfMemory) {
  keyring_store(stand_in().issue_token());
  start();
  const std::vector<pid_t> pids = [&] {
    std::vector<pid_t> all = web_processes(shell->pid());
    all.push_back(shell->pid());
    return all;
  }();
  constexpr std::uint64_t kSize = 190'000'000, kBound = 512ull << 20;
  const struct {
    const char* name;
    bool chunked;
    bool busy;
  } cases[] = {{"announced", false, false}, {"announced, busy page", false, true}, {"unannounced", true, true}};
  for (const auto& c : cases) {
    stand_in().override_next(
        {{"path", "/api/v1/sync/big"}, {"times", 8}, {"kind", "big"}, {"size", kSize}, {"chunked", c.chunked}});
    main().eval(std::string(R"(
      window.sizes = null;
      Promise.all(Array.from({ length: 8 }, () => tessarinDesktop.cloud.request({ path: "/api/v1/sync/big" })
          .then((r) => r.body.length === 190000000 && r.body[0] === 120 && r.body[189999999] === 120 ? "whole" : "cut",
                (e) => e.message)))
        .then((sizes) => { window.sizes = sizes; });
      // The page's main thread is busy for a while as the answers come.
      if ()") + (c.busy ? "true" : "false") +
                R"() setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end); }, 500);
      return null)");
    std::atomic<bool> done{false};
    std::uint64_t peak = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, memory_file_bytes(pids));
        std::this_thread::sleep_for(10ms);
      }
    });
    Json sizes;
    const auto end = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < end) {
      sizes = main().eval("return window.sizes", 30s);
      if (!sizes.is_null()) break;
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    sampler.join();
    ASSERT_FALSE(sizes.is_null()) << c.name << ": the answers did not all arrive";
    for (const auto& s : sizes) EXPECT_EQ(s, "whole") << c.name;
    EXPECT_LE(peak, kBound) << c.name << ": memory files held " << (peak >> 20) << " MiB at most";
    std::printf("eight 190 MB answers, %s: memory files held %llu MiB at most\n", c.name,
                static_cast<unsigned long long>(peak >> 20));
    main().eval("window.sizes = null; for (let i = 0; i < 64; i++) new ArrayBuffer(16 << 20); return null");
  }
}

// A page that fires thousands of calls at once, in a shell with the usual desktop limit of 1,024
// descriptors: an empty body costs no descriptor, the calls past the bound are refused at once,
// every call settles, the page is not reloaded and a window still opens afterwards.
TEST_F(Account, ABurstOfCallsUnderALowDescriptorLimitSettlesEveryCall) {
  keyring_store(stand_in().issue_token());
  box.write("files/out.bin", "");
  box.write_page(server, "popup.html", "popup");
  const std::string out = (box.files() / "out.bin").string();
  Shell::Options options;
  options.binary = fs::path("/usr/bin/prlimit");
  options.args = {"--nofile=1024:1024", shell_binary().string(), out};
  start(options);
  main().eval("window.here = 'before'; return await tessarinDesktop.launchFiles()");
  const Json tally = main().eval(R"(
    const path = )" + Json(out).dump() +
                                     R"(;
    const settle = (p) => p.then(() => "ok", (e) => e.message);
    const all = [];
    for (let i = 0; i < 2000; i++) all.push(settle(tessarinDesktop.cloud.request({ path: "/api/v1/sync/a" })));
    for (let i = 0; i < 2000; i++) all.push(settle(tessarinDesktop.writeFile(path, new Uint8Array([i & 255]))));
    const tally = {};
    for (const r of await Promise.all(all)) tally[r] = (tally[r] || 0) + 1;
    return tally;)",
                                 300s);
  int settled = 0;
  for (const auto& [text, n] : tally.items()) {
    EXPECT_TRUE(text == "ok" || text == "too many calls under way") << text << " (" << n << " times)";
    settled += n.get<int>();
  }
  EXPECT_EQ(settled, 4000);
  EXPECT_GT(tally.value("ok", 0), 0);
  EXPECT_EQ(main().eval("return window.here"), "before") << "the page was reloaded";
  EXPECT_EQ(main().eval("return (await tessarinDesktop.info()).windowId"), "main");
  main().open_popup("popup.html", "width=400,height=300");
  EXPECT_TRUE(server.wait_for_channel("popup"));
  EXPECT_TRUE(shell->running()) << shell->stderr_text();
}

int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// A service that asks for absurd waits gets a code shown for an hour at most, and a sign-in that
// is cancelled ends its poll at once instead of sleeping out the wait.
TEST_F(Account, AbandonedSignInsLeaveNothingWaiting) {
  start();
  stand_in().settings({{"interval", 1'000'000'000'000LL}, {"expires_in", 1'000'000'000'000LL}});
  Json waiting = main().eval("return await tessarinDesktop.account.signIn()");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(waiting["expiresAt"].get<std::uint64_t>(), now + 3600 + 5);
  main().eval("await tessarinDesktop.account.cancel(); return null");
  ASSERT_TRUE(eventually([&] { return thread_count(shell->pid()) > 0; }));
  std::this_thread::sleep_for(1s);
  const int before = thread_count(shell->pid());
  main().eval(R"(
    for (let i = 0; i < 50; i++) {
      await tessarinDesktop.account.signIn();
      await tessarinDesktop.account.cancel();
    }
    return null)",
              60s);
  EXPECT_TRUE(eventually([&] { return thread_count(shell->pid()) < before + 10; }, 10s))
      << thread_count(shell->pid()) << " threads after fifty sign-ins, " << before << " before";
}

// A sign-in cancelled while its poll waits on the service ends that request at once, not when the
// request's own time runs out.
TEST_F(Account, ACancelEndsAPollThatWaitsOnTheService) {
  start();
  stand_in().settings({{"interval", 1}});
  stand_in().override_next({{"path", "/api/v1/device/token"}, {"kind", "hang"}, {"seconds", 100}});
  main().eval("await tessarinDesktop.account.signIn(); return null");
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/v1/device/token").empty(); }, 20s));
  std::this_thread::sleep_for(1s);
  const int waiting = thread_count(shell->pid());
  main().eval("await tessarinDesktop.account.cancel(); return null");
  EXPECT_TRUE(eventually([&] { return thread_count(shell->pid()) < waiting; }, 10s))
      << "the poll's thread still waits on the service";
}

// A locked keyring asks the person to unlock it. When nobody does, the sign-in does not wait
// for ever: the store counts as refused, the fresh token is logged out and nothing is kept.
// When the person does, the sign-in completes.
TEST_F(Account, ALockedKeyringThatNobodyUnlocksRefusesTheSignIn) {
  start();
  // The keyring's prompt shows on this desktop's display, and the login keyring is locked.
  ASSERT_EQ(run_command("dbus-update-activation-environment DISPLAY XAUTHORITY 2>/dev/null"), 0);
  ASSERT_EQ(run_command("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  main().eval("await tessarinDesktop.account.signIn(); return null");
  stand_in().control("POST", "/approve");
  EXPECT_TRUE(wait_for_window("Unlock", 30s)) << "the keyring did not ask to be unlocked";
  Json refused = wait_for_state("signed_out", 60s);
  EXPECT_EQ(refused["reason"], "error");
  EXPECT_EQ(refused["message"],
            "This computer's credential store refused the sign-in (credential store: it was still locked after 30 "
            "seconds).");
  const std::string token = stand_in().state()["codes"].at(0)["token"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/v1/logout").empty(); }));
  EXPECT_EQ(requests_to("/api/v1/logout").at(0)["headers"]["authorization"], "Bearer " + token);
  EXPECT_TRUE(eventually([] { return find_windows("Unlock").empty(); })) << "the keyring's prompt stayed";

  // When the person answers the prompt, the sign-in completes.
  main().eval("window.changes.length = 0; await tessarinDesktop.account.signIn(); return null");
  stand_in().control("POST", "/approve");
  auto prompt = wait_for_window("Unlock", 30s);
  ASSERT_TRUE(prompt) << "the keyring did not ask to be unlocked";
  ASSERT_EQ(run_command("xdotool windowactivate --sync " + prompt->id +
                        " && xdotool type --delay 20 test && "
                        "xdotool key Return"),
            0);
  wait_for_state("signed_in", 30s);
  EXPECT_EQ(keyring_token(), stand_in().state()["codes"].at(1)["token"].get<std::string>());
}

TEST_F(Account, TheSignInWindowOpensOnceAndEscapeLeavesThePollRunning) {
  start();
  main().eval("await tessarinDesktop.account.open(); return null");
  const std::string title = "Sign in to " + kHost;
  auto window = wait_for_window("^" + title + "$");
  ASSERT_TRUE(window) << "no sign-in window";
  EXPECT_EQ(window->width, 460);
  EXPECT_EQ(window->height, 520);
  main().eval("await tessarinDesktop.account.open(); return null");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(find_windows("^" + title + "$").size(), 1u);

  // Get a code in the window, then press Escape there.
  run_command("xdotool windowactivate --sync " + window->id + " 2>/dev/null");
  std::this_thread::sleep_for(1000ms);
  run_command("xdotool key Return");  // the primary button has the focus
  Json waiting = wait_for_state("waiting");
  screenshot(box.dir / "shots/waiting.png");
  run_command("xdotool windowactivate --sync " + window->id + " 2>/dev/null");
  run_command("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return find_windows("^" + title + "$").empty(); }));
  stand_in().control("POST", "/approve");
  wait_for_state("signed_in");
}

// Each view of the sign-in window in one colour scheme: the page's background and the primary
// button's colour show. The screenshots stay in $E2E_SHOTS when it is set, for a person to look
// at.
void Account::views_in_scheme(const std::string& scheme) {
  const bool dark = scheme == "dark";
  const fs::path shots = box.shots();
  start({.env = {{"GTK_THEME", dark ? "Adwaita:dark" : "Adwaita"}}});
  main().eval("await tessarinDesktop.account.open(); return null");
  auto window = wait_for_window("^Sign in to " + kHost + "$");
  ASSERT_TRUE(window);
  auto view_shows = [&](const std::string& view) {
    const fs::path shot = shots / ("account-" + scheme + "-" + view + ".png");
    EXPECT_TRUE(eventually([&] {
      capture_window(window->id, shot);
      return colour_share(shot, dark ? "#ff6b81" : "#b3122e") > 0.002;
    })) << view
        << ": no primary button";
    EXPECT_EQ(pixel(shot, 400, 420), dark ? "srgb(21,24,29)" : "srgb(251,250,247)") << view;
  };
  view_shows("signed_out");
  main().eval("await tessarinDesktop.account.signIn(); return null");
  std::this_thread::sleep_for(500ms);
  view_shows("waiting");
  stand_in().control("POST", "/approve");
  wait_for_state("signed_in");
  std::this_thread::sleep_for(500ms);
  view_shows("signed_in");
}

TEST_F(Account, TheSignInWindowInTheLightScheme) { views_in_scheme("light"); }
TEST_F(Account, TheSignInWindowInTheDarkScheme) { views_in_scheme("dark"); }

TEST_F(Account, TheApprovalPageIsTheServicesOwnForTheFilteredCode) {
  start();
  Outcome none = main().run("return await tessarinDesktop.account.openDevicePage()");
  EXPECT_EQ(none.error, "no code is waiting");
  // Addresses that only begin with the base URL are not the service's: not opened.
  for (const std::string& complete :
       {"https://" + kHost + ".evil.example/device", "https://" + kHost + "@evil.example/d",
        "https://" + kHost + "/device?code=A\r\nB", "https://" + kHost + "/device?code=A\njavascript:alert(1)"}) {
    stand_in().settings({{"device_extra", {{"user_code", "abcd efgh"}, {"verification_uri_complete", complete}}}});
    Json waiting = main().eval("return await tessarinDesktop.account.signIn()");
    EXPECT_EQ(waiting["code"], "abcd efgh");
    EXPECT_EQ(main().eval("return await tessarinDesktop.account.openDevicePage()"), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return box.read_opened_urls().size() >= 4; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(box.read_opened_urls(), std::vector<std::string>(4, "https://" + kHost + "/device?code=abcdefgh"));
  main().eval("await tessarinDesktop.account.cancel(); return null");
  EXPECT_EQ(main().run("return await tessarinDesktop.account.openDevicePage()").error, "no code is waiting");
}

// The sign-in page's texts, and its fallback where there is no bridge (a frame has none).
TEST_F(Account, TheSignInPageTexts) {
  start();
  Json got = main().eval(R"(
    const frame = document.createElement("iframe");
    frame.src = "/.shell/account.html";
    await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
    const page = frame.contentWindow.__qsAccountPage;
    return {
      fallback: frame.contentDocument.body.textContent,
      left: [150, 60, 61, 1, 0, -5].map(page.countdownText),
      who: [{ name: "Ada", email: "a@x" }, { email: "a@x" }, { name: "", email: "a@x" }, null, {}, { name: null }]
             .map(page.whoText),
    };)");
  EXPECT_EQ(got["fallback"], "This window works only inside the Tessarin desktop app.");
  EXPECT_EQ(got["left"], Json::parse(R"(["The code works for 3 more minutes.", "The code works for 1 more minute.",
      "The code works for 2 more minutes.", "The code works for 1 more minute.", "The code has run out.",
      "The code has run out."])"));
  EXPECT_EQ(got["who"], Json::parse(R"J(["Ada (a@x)", "a@x", "a@x", "Signed in.", "Signed in.", "Signed in."])J"));
}

// The promise of the account: after a whole cycle, the token is nowhere but in the keyring.
TEST_F(Account, TheTokenIsKeptOnlyInTheKeyring) {
  start();
  Json seen = Json::array();
  auto sign_in = [&] {
    seen.push_back(main().eval("return await tessarinDesktop.account.signIn()"));
    stand_in().control("POST", "/approve");
    wait_for_state("signed_in");
    seen.push_back(main().eval("return await tessarinDesktop.account.status()"));
  };
  sign_in();
  seen.push_back(main().eval(R"(
    const put = await tessarinDesktop.cloud.request({ method: "POST", path: "/api/v1/sync/n", body: "text" });
    const get = await tessarinDesktop.cloud.request({ path: "/api/v1/sync/n" });
    const me = await tessarinDesktop.cloud.request({ path: "/api/v1/me" });
    return [put.headers, get.headers, me.headers, new TextDecoder().decode(me.body)];)"));
  stand_in().override_next(
      {{"path", "/api/v1/sync/n"}, {"times", 1}, {"status", 401}, {"json", {{"code", "token_revoked"}}}});
  seen.push_back(main().eval("return (await tessarinDesktop.cloud.request({ path: '/api/v1/sync/n' })).headers"));
  wait_for_state("signed_out");
  main().eval("window.changes.length = 0; return null");
  sign_in();
  seen.push_back(main().eval("return await tessarinDesktop.account.signOut()"));
  seen.push_back(changes());
  shell->stop();

  std::vector<std::string> tokens;
  const Json codes = stand_in().state()["codes"];
  for (const auto& c : codes) {
    if (c["token"].is_string()) tokens.push_back(c["token"].get<std::string>());
  }
  ASSERT_EQ(tokens.size(), 2u);
  const std::string pages = seen.dump();
  const std::string output = shell->stdout_text() + shell->stderr_text();
  for (const auto& token : tokens) {
    EXPECT_EQ(pages.find(token), std::string::npos) << "a page saw the token";
    EXPECT_EQ(output.find(token), std::string::npos) << "the shell printed the token";
    // The token's distinctive part, in case something stored it re-encoded around its prefix.
    const std::string tail = token.substr(4);
    for (const auto& entry : fs::recursive_directory_iterator(box.dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string content = read_text(entry.path());
      EXPECT_EQ(content.find(tail), std::string::npos) << "the token is in " << entry.path();
    }
  }
}

}  // namespace
}  // namespace e2e
