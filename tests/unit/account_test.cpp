// The account's rules: device label, status record, token prefix, sign-in arithmetic, and the
// cloud proxy's path rule, header filter and reply framing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/account.h"
#include "account/cloud.h"
#include "account/commands.h"
#include "account/service.h"
#include "base/budget.h"
#include "fake_windows.h"
#include "replies.h"

namespace shell {
namespace {

using testing_support::show;

// Letters, digits, dots and hyphens from ASCII survive; spaces, underscores, brackets and umlauts
// are dropped, so "büro-1" becomes "bro-1". When nothing survives, the brackets go too and the
// bare name is left. Sixty letters are cut to forty.
TEST(DeviceLabel, KeepsFortyPlainCharactersOfTheHostName) {
  const std::pair<std::string, std::string> cases[] = {
      {"studio", "Glimmerstave (studio)"},
      {"  my pc.local\n", "Glimmerstave (mypc.local)"},
      {"", "Glimmerstave"},
      {"ÄÖÜ", "Glimmerstave"},
      {"büro-1", "Glimmerstave (bro-1)"},
      {std::string(60, 'a'), "Glimmerstave (" + std::string(40, 'a') + ")"},
      {"a_b(c)!", "Glimmerstave (abc)"},
      {"\t\r\n ", "Glimmerstave"},
  };
  for (const auto& [host, label] : cases) EXPECT_EQ(device_label("Glimmerstave", host), label) << host;
}

// The comparison is on text, so it pins the order of the keys as well as their values, and
// requires unset fields to appear as null instead of being left out.
TEST(AccountStatusRecord, EveryKeyInItsOrder) {
  AccountStatus s = AccountStatus::with_state("waiting");
  s.code = "AB-12";
  s.verification_uri = "https://sync.tessarin.example/device";
  s.expires_at = 1700000000;
  EXPECT_EQ(to_json_text(s.to_json()),
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":"https://sync.tessarin.example/device",)"
            R"("expiresAt":1700000000,"reason":null,"message":null})");
  // The script tests for the page's handler before calling it, so a page without one ignores it.
  // The quotes and the newline in the message must come out escaped, or the text would not be a
  // valid script.
  AccountStatus out = AccountStatus::with_state("signed_out");
  out.message = "a \"quoted\"\nline";
  EXPECT_EQ(account_script(out),
            R"(window.__qsDesktopAccount&&window.__qsDesktopAccount({"state":"signed_out","user":null,"code":null,)"
            R"("verificationUri":null,"expiresAt":null,"reason":null,"message":"a \"quoted\"\nline"}))");
}

// Keeps the secret in memory. The erase counter also goes up when there is nothing to erase, so a
// test can tell a call that deletes from one that leaves the store alone.
class FakeStore : public TokenStore {
 public:
  std::optional<std::string> value;
  int erased = 0;
  std::optional<std::string> read() override { return value; }
  Result<> write(const std::string& secret) override {
    value = secret;
    return {};
  }
  void erase() override {
    ++erased;
    value.reset();
  }
};

// An account with a fake store and a list of the scripts it sends to the windows. Members are
// destroyed in reverse order, so scripts outlives the account, whose callback appends to it.
struct AccountRig {
  explicit AccountRig(bool enabled = true, std::function<Result<>()> build_window = {}) {
    auto owned = std::make_unique<FakeStore>();
    // The pointer is taken before ownership moves to the account. It is borrowed, and dangles once
    // the account is destroyed.
    store = owned.get();
    AccountSettings settings{"https://sync.tessarin.example", "app.tessarin.Glimmerstave", "tsu_", "Glimmerstave (pc)",
                             enabled};
    // The callback captures this, so the rig must stay where it was built.
    account = std::make_unique<Account>(
        std::move(settings), std::move(owned),
        AccountDesktop{[this](const std::string& s) { scripts.push_back(s); }, std::move(build_window)});
  }
  FakeStore* store;
  std::vector<std::string> scripts;
  std::unique_ptr<Account> account;
  Invocation call{.command = "qs_account_status", .window = "main"};
};

// The prefix must stand at the very start and in the same case: "TSU_abc" and "xtsu_" do not
// count. The bare prefix "tsu_" does, as nothing is asked of what follows it.
TEST(AccountState, AStoredValueCountsOnlyWithThePrefix) {
  AccountRig rig;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},        {"tsu", false},   {"tsu_", true},
      {"tsu_abc", true},     {"TSU_abc", false}, {"xtsu_", false}, {"abcd", false},
  };
  for (const auto& [stored, counts] : cases) {
    rig.store->value = stored;
    EXPECT_EQ(rig.account->read_token().has_value(), counts) << stored.value_or("(none)");
  }
}

TEST(AccountState, TheFirstStatusResolvesUnknownWithoutTellingTheWindows) {
  AccountRig rig;
  EXPECT_EQ(rig.account->snapshot().state, "unknown");
  // The value lacks the prefix, so the first status call reads the store and settles on
  // signed_out. No script is sent, as the caller gets the result in its reply.
  rig.store->value = "short";  // not a token
  EXPECT_EQ(show(account_status(*rig.account, rig.call)),
            to_json_text(AccountStatus::with_state("signed_out").to_json()));
  EXPECT_TRUE(rig.scripts.empty());
  // Resolution happens once; later statuses stand.
  rig.store->value = "tsu_token";
  EXPECT_EQ(rig.account->snapshot().state, "signed_out");
}

// Cancel ends the current flow and sends one script; sign-out sends the second. Neither needs a
// server here, because no stored value counts as a token.
TEST(AccountState, CancelAndSignOutWithoutTokenNeedNoService) {
  AccountRig rig;
  const std::uint64_t flow = rig.account->next_flow();
  EXPECT_EQ(show(account_cancel(*rig.account, rig.call)),
            to_json_text(AccountStatus::with_state("signed_out").to_json()));
  EXPECT_FALSE(rig.account->is_current(flow));
  ASSERT_EQ(rig.scripts.size(), 1u);

  rig.store->value = "bad";  // no prefix: sign-out sends nothing but still deletes the item
  EXPECT_EQ(show(account_sign_out(*rig.account, rig.call)),
            to_json_text(AccountStatus::with_state("signed_out").to_json()));
  // The count covers both calls, so the one erase is the sign-out's and the earlier cancel left
  // the store alone.
  EXPECT_EQ(rig.store->erased, 1);
  EXPECT_EQ(rig.scripts.size(), 2u);
}

// A sign-in's poll sleeps between polls; a cancel, a sign-out or a new sign-in wakes it at once,
// however long the service asked it to wait.
TEST(AccountState, AnEndedFlowWakesItsPollAtOnce) {
  AccountRig rig;
  const std::uint64_t flow = rig.account->next_flow();
  // Starts as true so that the final check passes only if the wait really returned false.
  std::atomic<bool> still_current{true};
  std::thread poll([&] { still_current = rig.account->wait_while_current(flow, std::chrono::hours(24)); });
  // Gives the thread time to fall asleep inside the wait. Should it be slower than that, it finds
  // the flow already ended and the test still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(show(account_cancel(*rig.account, rig.call)),
            to_json_text(AccountStatus::with_state("signed_out").to_json()));
  // The join must come before still_current is read. The checks between start and join are
  // EXPECTs, since an ASSERT would leave the test with the thread still joinable and end the
  // program.
  poll.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(5));
  EXPECT_FALSE(still_current);
  // A flow that stays current waits its time out.
  const std::uint64_t next = rig.account->next_flow();
  EXPECT_TRUE(rig.account->wait_while_current(next, std::chrono::milliseconds(10)));
}

// The polls of an account that goes away end with it: it ends their flow and waits for their
// last step, so that none works on an account that is gone.
TEST(AccountState, AnAccountThatGoesAwayEndsItsPollsAndWaitsForThem) {
  AccountRig rig;
  const std::uint64_t flow = rig.account->next_flow();
  std::atomic<bool> last_step_done{false};
  // The capture binds to the Account itself and not to rig.account: unique_ptr's reset() clears
  // its pointer before it deletes the object, so a poll going through rig.account would meet null.
  rig.account->run_poll([&account = *rig.account, flow, &last_step_done] {
    EXPECT_FALSE(account.wait_while_current(flow, std::chrono::hours(24)));
    // Makes the last step outlast the wake-up. A destructor that ended the flow but did not wait
    // for the poll would return before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last_step_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Runs the account's destructor, which must not return until the poll above has finished.
  rig.account.reset();
  EXPECT_TRUE(last_step_done);
}

// revoke() acts only when the refused token equals the stored one. With "tsu_newer" stored, a
// refusal of "tsu_token" returns false and changes nothing; with "tsu_token" stored it returns
// true, empties the store and sends one script.
TEST(AccountState, RevocationForgetsTheRefusedTokenOnlyAndTellsWithoutTouchingTheFlow) {
  AccountRig rig;
  rig.store->value = "tsu_newer";  // signed in again while a request with the old token was out
  EXPECT_FALSE(rig.account->revoke("tsu_token"));
  EXPECT_EQ(rig.store->value, "tsu_newer");
  EXPECT_TRUE(rig.scripts.empty());

  rig.store->value = "tsu_token";
  const std::uint64_t flow = rig.account->next_flow();
  EXPECT_TRUE(rig.account->revoke("tsu_token"));
  EXPECT_FALSE(rig.store->value);
  EXPECT_FALSE(rig.account->revoke("tsu_token"));  // a second refusal of the same token: told once
  // A sign-in that is under way must survive the revocation of the old token, so the flow number
  // stays current.
  EXPECT_TRUE(rig.account->is_current(flow));
  const AccountStatus s = rig.account->snapshot();
  EXPECT_EQ(s.reason, "revoked");
  EXPECT_EQ(s.message,
            "This computer was signed out on sync.tessarin.example. Sign in again to use your cloud "
            "drawings; nothing on this computer was lost.");
  ASSERT_EQ(rig.scripts.size(), 1u);
  EXPECT_NE(rig.scripts[0].find(R"("reason":"revoked")"), std::string::npos);
}

TEST(AccountState, TheUserIsFilledInOnlyWhileStillSignedInWithoutOne) {
  AccountRig rig;
  rig.account->publish(AccountStatus::with_state("signed_in"));
  const Json user = {{"name", "Ada"}, {"email", nullptr}};
  // publish_user returns the status in force afterwards, whether or not it took the user. Here it
  // took the user and sent the second script.
  EXPECT_EQ(rig.account->publish_user(user).user, user);
  EXPECT_EQ(rig.scripts.size(), 2u);
  rig.account->publish(AccountStatus::with_state("signed_out"));
  EXPECT_EQ(rig.account->publish_user(user).state, "signed_out");  // a sign-out in the meantime stands
  // The third script is from publishing signed_out. The refused publish_user added none.
  EXPECT_EQ(rig.scripts.size(), 3u);
}

// The quick path answers from memory and returns nothing when it would have to wait. That is the
// case in the unknown state and when signed in without a user; callers then need the full
// account_status.
TEST(AccountState, TheStatusIsAtHandUnlessTheStoreOrTheServiceMustBeAsked) {
  AccountRig rig;
  // Unknown: the store must be read, which may wait on the keyring.
  EXPECT_FALSE(account_status_at_hand(*rig.account, rig.call));
  rig.account->publish(AccountStatus::with_state("signed_in"));
  EXPECT_FALSE(account_status_at_hand(*rig.account, rig.call)) << "the user is still to be looked up";
  const Json user = {{"name", "Ada"}, {"email", nullptr}};
  rig.account->publish_user(user);
  for (const char* state : {"signed_in", "signed_out", "waiting"}) {
    // signed_in is not published again, because a fresh status would drop the user filled in above
    // and the quick path would decline.
    if (std::string(state) != "signed_in") rig.account->publish(AccountStatus::with_state(state));
    const std::optional<Reply> quick = account_status_at_hand(*rig.account, rig.call);
    ASSERT_TRUE(quick) << state;
    // Both paths must give the same text, so a caller cannot tell which one answered.
    EXPECT_EQ(show(*quick), show(account_status(*rig.account, rig.call))) << state;
  }
}

TEST(AccountState, ABuildWithoutSignInStaysOff) {
  AccountRig rig(false);
  const std::string off = to_json_text(AccountStatus::with_state("off").to_json());
  EXPECT_EQ(show(account_status(*rig.account, rig.call)), off);
  EXPECT_EQ(show(account_cancel(*rig.account, rig.call)), off);
  EXPECT_EQ(show(account_sign_out(*rig.account, rig.call)), off);
  // The call carries no path header, yet the answer is "off" and not "missing path": the build's
  // switch is checked before the request itself.
  EXPECT_EQ(show(cloud_request(*rig.account, rig.call)), "error: off: this build has no sign-in");
  EXPECT_TRUE(rig.scripts.empty());
}

TEST(SignInWindow, BuiltOnceThenBroughtForward) {
  testing_support::FakeWindows windows;
  // The refusal is in place from the start, yet the first call succeeds, so building the window
  // does not go through focus.
  windows.refuse_focus = "focus refused";
  int built = 0;
  AccountRig rig(true, [&]() -> Result<> {
    ++built;
    // Registers the window under the name the second call looks for; without this entry it would
    // be built again.
    windows.windows["account"] = {};
    return {};
  });
  EXPECT_EQ(show(account_window(*rig.account, windows, rig.call)), "null");
  EXPECT_EQ(built, 1);
  // A second call focuses the window; the window system's refusal is the failure.
  EXPECT_EQ(show(account_window(*rig.account, windows, rig.call)), "error: focus refused");
  EXPECT_EQ(built, 1);
  // One entry after two calls: the refused focus is recorded, the build is not.
  EXPECT_EQ(windows.presented, std::vector<std::string>{"account"});

  // The build callback would fail with a different text, so the "off" error shows that it was not
  // run.
  AccountRig off(false, [&]() -> Result<> { return fail("must not be built"); });
  EXPECT_EQ(show(account_window(*off.account, windows, off.call)), "error: off: this build has no sign-in");
}

TEST(DeviceCodeAnswer, DefaultsAndLimits) {
  // Wraps the fields in the "data" object of a 200 answer, so the cases below vary only the
  // fields.
  auto code = [](const char* data) {
    return read_device_code(200, Json::parse(std::string(R"({"data":)") + data + "}"));
  };
  // Zero is a valid lifetime and stays 0, but an interval of 0 is raised to 1 so that polls keep a
  // pause between them.
  auto c = code(R"({"device_code":"d","user_code":"AB","expires_in":0,"interval":0})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lifetime, 0u);
  EXPECT_EQ(c->interval, 1u);
  // Missing fields fall back to a lifetime of 600 and an interval of 5. The user code has no
  // default and stays empty.
  c = code(R"({"device_code":"d"})");
  EXPECT_EQ(c->lifetime, 600u);
  EXPECT_EQ(c->interval, 5u);
  EXPECT_EQ(c->user_code, std::nullopt);
  // A fraction or a negative number counts as missing and gets the default; it is not rounded or
  // clamped.
  c = code(R"({"device_code":"d","interval":2.5,"expires_in":-3})");
  EXPECT_EQ(c->interval, 5u);
  EXPECT_EQ(c->lifetime, 600u);
  // The type matters as well as the value: the text "3" is not taken as a number, while 30.0 is
  // whole and gives 30. A numeric user code is dropped without failing the answer.
  c = code(R"({"device_code":"d","interval":"3","expires_in":30.0,"user_code":7})");
  EXPECT_EQ(c->interval, 5u);
  EXPECT_EQ(c->lifetime, 30u);
  EXPECT_EQ(c->user_code, std::nullopt);
  // A lifetime longer than any device code's is cut to an hour, for the expiry shown and the poll.
  c = code(R"({"device_code":"d","expires_in":1e12})");
  EXPECT_EQ(c->lifetime, kMaxCodeLifetime);
  // One second over the limit is cut to 3600, which pins the limit at exactly an hour.
  c = code(R"({"device_code":"d","expires_in":3601})");
  EXPECT_EQ(c->lifetime, 3600u);
  // Without a text device_code there is nothing to poll with, so the whole answer is refused. The
  // same goes for a status other than 200, even 201, and for a "data" that is not an object.
  EXPECT_FALSE(code(R"({"device_code":5})"));
  EXPECT_FALSE(read_device_code(201, Json::parse(R"({"data":{"device_code":"d"}})")));
  EXPECT_FALSE(read_device_code(200, Json::parse(R"({"data":[{"device_code":"d"}]})")));
  EXPECT_FALSE(read_device_code(200, Json(nullptr)));
}

TEST(PollStep, IntervalArithmetic) {
  using K = PollStep::Kind;
  // One answer to a poll, the interval in force before it, and the step expected. For a step that
  // does not wait, next is not checked.
  struct Case {
    int status;
    const char* body;
    std::uint64_t interval;
    K kind;
    std::uint64_t next;
    const char* reason;
  };
  // On slow_down a usable interval is taken but must exceed the current one: at 5, an offer of 20
  // gives 20 and an offer of 3 gives 6. Without a usable number, 5 is added, so 5 becomes 10. A
  // 429 slows down whatever its code, so "busy" at 1 gives 6. 2.5 and 1e300 count as unusable,
  // while 99999999999 is cut to kMaxInterval. Status 200 completes even with a pending code in the
  // body.
  const Case cases[] = {
      {400, R"({"code":"authorization_pending"})", 5, K::Wait, 5, ""},
      {400, R"({"code":"slow_down","interval":20})", 5, K::Wait, 20, ""},
      {400, R"({"code":"slow_down"})", 5, K::Wait, 10, ""},
      {400, R"({"code":"slow_down","interval":3})", 5, K::Wait, 6, ""},
      {400, R"({"code":"slow_down","interval":2.5})", 5, K::Wait, 10, ""},
      {429, R"({"code":"slow_down","interval":7})", 5, K::Wait, 7, ""},
      {429, "null", 5, K::Wait, 10, ""},
      {429, R"({"code":"busy"})", 1, K::Wait, 6, ""},
      {400, R"({"code":"access_denied"})", 5, K::End, 0, "denied"},
      {400, R"({"code":"expired_token"})", 5, K::End, 0, "expired"},
      {500, R"({"message":"Broken."})", 5, K::End, 0, "error"},
      {400, R"({"code":5})", 5, K::End, 0, "error"},
      {200, R"({"code":"authorization_pending"})", 5, K::Complete, 0, ""},
      {400, R"({"code":"slow_down","interval":1e300})", 5, K::Wait, 10, ""},
      {400, R"({"code":"slow_down","interval":99999999999})", 5, K::Wait, kMaxInterval, ""},
  };
  for (const auto& c : cases) {
    const PollStep step = poll_step(c.status, Json::parse(c.body), c.interval);
    EXPECT_EQ(step.kind, c.kind) << c.body;
    if (c.kind == K::Wait) {
      EXPECT_EQ(step.interval, c.next) << c.body;
    }
    EXPECT_EQ(step.reason, c.reason) << c.body;
  }
  // The service's own message is shown when it is text; otherwise a general one takes its place. A
  // denial has its own fixed wording.
  EXPECT_EQ(poll_step(500, Json::parse(R"({"message":"Broken."})"), 5).message, "Broken.");
  EXPECT_EQ(poll_step(500, Json::parse(R"({"message":1})"), 5).message, "The sign-in did not work. Try again.");
  EXPECT_EQ(poll_step(400, Json::parse(R"({"code":"access_denied"})"), 5).message,
            "The sign-in was turned down on the website.");
}

TEST(ServiceAddress, OnlyTheBaseUrlItselfOrBelowIt) {
  const std::string base = "https://sync.tessarin.example";
  // After the base the address must end or go on with "/", "?" or "#". A mere prefix test would
  // let through ".evil.example", which is another host, and "@evil.example", which turns the base
  // into a user name.
  const std::pair<const char*, bool> cases[] = {
      {"https://sync.tessarin.example", true},
      {"https://sync.tessarin.example/device?code=AB", true},
      {"https://sync.tessarin.example?x", true},
      {"https://sync.tessarin.example#x", true},
      {"https://sync.tessarin.example.evil.example/device", false},
      {"https://sync.tessarin.example@evil.example/device", false},
      {"https://sync.tessarin.example:8443/device", false},
      {"http://sync.tessarin.example/device", false},
      {"https://evil.example/https://sync.tessarin.example", false},
      {"", false},
      // Nothing that could change what the desktop's opener makes of the address.
      {"https://sync.tessarin.example/device?code=A\r\nB", false},
      {"https://sync.tessarin.example/device?code=A\njavascript:alert(1)", false},
      {"https://sync.tessarin.example/device?code=A\tB", false},
      {"https://sync.tessarin.example/device?code=A B", false},
      {"https://sync.tessarin.example/device?code=A\x7f", false},
      {"https://sync.tessarin.example/device?code=A\xc2\x85", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(is_service_address(uri, base), own) << uri;
  // The explicit length of 38 keeps the zero byte and the x behind it. Without it the string would
  // end at "/device" and be a valid address.
  EXPECT_FALSE(is_service_address(std::string("https://sync.tessarin.example/device\0x", 38), base));
  // Letters, digits and hyphens stay; the rest is dropped, so no character is left that could
  // start a new part of a URL.
  EXPECT_EQ(filter_user_code("abcd efgh"), "abcdefgh");
  EXPECT_EQ(filter_user_code("AB-12/../é?&x=1"), "AB-12x1");
}

TEST(CloudPathRule, SyncApiAndUserLookUpOnly) {
  // Two shapes pass: the sync prefix with its closing slash, and exactly "/api/v1/me", each with
  // an optional query. Dot segments are refused in escaped form too, since "%2e./b" decodes to
  // "../b". Escaped slashes and backslashes are refused in either case of the hex digits, while a
  // harmless escape such as "%20" passes.
  const std::pair<const char*, bool> cases[] = {
      {"/api/v1/sync/", true},
      {"/api/v1/sync/drawings/a.tsv", true},
      {"/api/v1/sync/a%20b", true},
      {"/api/v1/sync/list?after=3&n=10", true},
      {"/api/v1/me", true},
      {"/api/v1/me?fields=name", true},
      {"/api/v1/sync", false},
      {"/api/v1/syncx", false},
      {"/api/v1/me/", false},
      {"/api/v1/mex", false},
      {"/api/v1/logout", false},
      {"/api/v1/device/token", false},
      {"api/v1/sync/a", false},
      {"https://evil.example/api/v1/sync/a", false},
      {"//evil.example/api/v1/sync/a", false},
      {"/api/v1/sync/a/../b", false},
      {"/api/v1/sync/..", false},
      {"/api/v1/sync/%2E%2E/b", false},
      {"/api/v1/sync/%2e./b", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/a%2fb", false},
      {"/api/v1/sync/a%5cb", false},
      {"/api/v1/sync/a%5Cb", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a#b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/a\x7f", false},
      {"/api/v1/sync/\xc3\xa9", false},
      {"/API/V1/SYNC/a", false},
      {"", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(cloud_path_allowed(path), allowed) << path;
}

// Header text is printable ASCII plus tab, and may be empty. Line breaks must fail, as they would
// start a new header.
TEST(CloudHeaders, ValidTextAndTheKeptFour) {
  EXPECT_TRUE(is_header_text("a b\tc~"));
  EXPECT_TRUE(is_header_text(""));
  EXPECT_FALSE(is_header_text("a\nb"));
  EXPECT_FALSE(is_header_text("caf\xc3\xa9"));
  EXPECT_FALSE(is_header_text(std::string("a\0b", 3)));

  // Names match in any case and come out in lower case. The first of two content types wins, and
  // the checksum header is dropped because its value is not valid header text.
  const HeaderList answer = {{"ETag", "\"1\""},
                             {"Set-Cookie", "s=1"},
                             {"Content-Type", "application/json"},
                             {"content-type", "text/plain"},
                             {"X-Tessarin-Version", "7"},
                             {"x-tessarin-sha256", "caf\xc3\xa9"},
                             {"Retry-After", "30"}};
  EXPECT_EQ(to_json_text(kept_headers(answer)),
            R"({"content-type":"application/json","x-tessarin-version":"7","retry-after":"30"})");
  EXPECT_EQ(to_json_text(kept_headers({{"ETag", "1"}, {"Set-Cookie", "a"}})), "{}");
}

TEST(CloudReply, Framing) {
  // The prefix is two bytes of status, four bytes of JSON length, both high byte first, then the
  // JSON. 200 is 00 c8 and "{}" has length 2, so the total is 8. The explicit length is needed
  // because the text starts with a zero byte.
  EXPECT_EQ(reply_prefix(200, Json::object()), std::string("\x00\xc8\x00\x00\x00\x02{}", 8));
  const std::string p = reply_prefix(401, Json{{"content-type", "a/b"}});
  // The JSON has 22 characters, hex 16, behind the 6 fixed bytes. 401 is hex 191, so its two bytes
  // are 01 91.
  ASSERT_EQ(p.size(), 6 + 22u);
  EXPECT_EQ(p.substr(0, 6), std::string("\x01\x91\x00\x00\x00\x16", 6));
  EXPECT_EQ(p.substr(6), R"({"content-type":"a/b"})");
}

TEST(CloudReply, DeadTokenCodesOnlyWith401) {
  for (const char* code : {"token_revoked", "token_expired", "invalid_token", "account_inactive"}) {
    EXPECT_TRUE(is_dead_token_answer(401, Json{{"code", code}})) << code;
    // The same code with 403 must not count, or a mere refusal would cost the user the stored
    // token.
    EXPECT_FALSE(is_dead_token_answer(403, Json{{"code", code}})) << code;
  }
  EXPECT_FALSE(is_dead_token_answer(401, Json{{"code", "forbidden"}}));
  // The code is read at the top level only; one nested under "error" does not count.
  EXPECT_FALSE(is_dead_token_answer(401, Json{{"error", {{"code", "token_expired"}}}}));
  EXPECT_FALSE(is_dead_token_answer(401, Json(nullptr)));
}

// What an answer's Content-Length makes it wait for before its first byte: what it announces,
// when that is a plain number no larger than the largest body; else room for the largest body.
TEST(CloudReply, RoomForTheBodyIsWhatItAnnouncesUpToTheCap) {
  const std::string cap = std::to_string(kCloudBodyCap);
  const struct {
    std::optional<std::string> length;
    std::size_t room;
  } cases[] = {
      {std::nullopt, kCloudBodyCap},
      {"0", 0},
      {"300000", 300000},
      {"000300000", 300000},
      {cap, kCloudBodyCap},
      {std::to_string(kCloudBodyCap - 1), kCloudBodyCap - 1},
      {std::to_string(kCloudBodyCap + 1), kCloudBodyCap},
      {"18446744073709551615", kCloudBodyCap},
      {"18446744073709551616", kCloudBodyCap},
      {"1 2", kCloudBodyCap},
      {"12abc", kCloudBodyCap},
      {"-1", kCloudBodyCap},
      {"-18446744073709551615", kCloudBodyCap},  // wrapped round to 1 by strtoull
      {"+12", kCloudBodyCap},
      {" 12", kCloudBodyCap},
      {"", kCloudBodyCap},
  };
  for (const auto& c : cases) {
    // A null pointer means that the header is absent, which is not the same input as an empty
    // value, though both give the cap.
    EXPECT_EQ(cloud_body_room(c.length ? &*c.length : nullptr), c.room)
        << (c.length ? "\"" + *c.length + "\"" : "none");
  }
}

// The order is path present, path allowed, token, method. Each call fails at a later check than
// the ones before it, or at the same one, so the error text shows how far it got.
TEST(CloudRequest, ChecksRunInOrderBeforeAnythingIsSent) {
  AccountRig rig;
  auto with = [&](std::map<std::string, std::string> headers) {
    Invocation call{.command = "qs_cloud_request", .window = "main"};
    call.headers = std::move(headers);
    return show(cloud_request(*rig.account, call));
  };
  EXPECT_EQ(with({}), "error: missing path");
  // A path that is not valid header text counts as missing. A space is valid header text, so the
  // next call gets as far as the path rule.
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/sync/\xc3\xa9"}}), "error: missing path");
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/sync/a b"}}), "error: not_allowed: only the sync API");
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/logout"}}), "error: not_allowed: only the sync API");
  // PUT is wrong as well, but the missing token is reported first. The same call reaches the
  // method check once a token is stored.
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/sync/a"}, {"x-qs-method", "PUT"}}),
            "error: signed_out: sign in to sync.tessarin.example first");
  rig.store->value = "tsu_token";
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/sync/a"}, {"x-qs-method", "PUT"}}), "error: only GET and POST");
  // An empty method is refused and not read as GET.
  EXPECT_EQ(with({{"x-qs-path", "/api/v1/sync/a"}, {"x-qs-method", ""}}), "error: only GET and POST");
}

}  // namespace
// The memory of cloud answers in flight: an answer of unknown length holds room for the largest
// body until it is in, then gives back what it did not use to an answer that waits for room.
TEST(ReplyBudget, AShrunkHoldGivesItsRestToAWaitingTaker) {
  ByteBudget budget(100);
  // A wait of 0 makes take() answer at once. 80 of 100 are now held, so a further 50 does not fit.
  auto unknown = budget.take(80, std::chrono::milliseconds(0));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(budget.take(50, std::chrono::milliseconds(0))) << "no room yet";
  std::thread shrinker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unknown->shrink_to(30);
  });
  // Blocks until the other thread shrinks the first hold to 30. That leaves 70 free, so 50 fits
  // and 80 are in use. The ten seconds are only an upper limit.
  auto waiting = budget.take(50, std::chrono::seconds(10));
  // Joined before the ASSERT, which could leave the test early, and before unknown is read here,
  // since the thread changes it.
  shrinker.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(unknown->size(), 30u);
  EXPECT_EQ(budget.in_use(), 80u);
  unknown->shrink_to(40);  // never grows
  EXPECT_EQ(budget.in_use(), 80u);
  // Destroying a hold gives its bytes back, so the budget ends at 0.
  unknown.reset();
  waiting.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace shell
