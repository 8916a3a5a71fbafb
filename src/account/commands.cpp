// The account's status commands and the device sign-in.

#include "account/commands.h"

#include <algorithm>
#include <chrono>

#include "account/service.h"

namespace shell {
namespace {

// Wall-clock time, for the expiry that pages are shown. The poll's own deadline uses the steady
// clock, which a change of the system time does not move.
std::uint64_t unix_seconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// Judges by the stored token alone, without asking the service. The user stays empty, and
// account_status() fills it in later.
AccountStatus signed_in_or_out(const std::optional<std::string>& token) {
  return AccountStatus::with_state(token ? "signed_in" : "signed_out");
}

// Completes a sign-in with the token the service gave, unless a sign-out, a cancel or another
// sign-in overtook it: then the token it stored goes again.
void complete_sign_in(Account& account, std::uint64_t flow, const Json& body) {
  const Json& token = member(member(body, "data"), "access_token");
  if (!token.is_string()) {
    account.publish_for(flow, AccountStatus::signed_out("error", "The website's answer had no token."));
    return;
  }
  const std::string& text = token.get_ref<const std::string&>();
  // The token is stored before the status says "signed_in", so that a page that calls the service
  // on hearing of it finds the token in place.
  if (auto stored = account.store_token(text); !stored) {
    // The service would otherwise list a sign-in that this computer cannot use.
    (void)server_logout(account, text);
    account.publish_for(flow,
                        AccountStatus::signed_out(
                            "error", "This computer's credential store refused the sign-in (" + stored.error() + ")."));
    return;
  }
  // A failed look-up does not fail the sign-in: the status goes out without a user, and
  // account_status() tries again.
  auto user = fetch_user(account, text);
  AccountStatus status = AccountStatus::with_state("signed_in");
  if (user) status.user = std::move(*user);
  if (account.publish_for(flow, std::move(status))) return;
  // The service is told only when this token was still the stored one, so the token of a newer
  // sign-in is left alone.
  if (account.forget_token_if(text)) (void)server_logout(account, text);
}

}  // namespace

Reply account_status(Account& account, const Invocation&) {
  AccountStatus status = account.snapshot();
  // Reading the store is put off until a page first asks. The result goes through
  // resolve_unknown(), because a sign-in or sign-out may have set the status during the read.
  if (status.state == "unknown") status = account.resolve_unknown(signed_in_or_out(account.read_token()));
  if (status.state == "signed_in" && !status.user) {
    if (auto token = account.read_token()) {
      // A look-up that fails leaves the user null in this answer, and the next call asks the
      // service again.
      if (auto user = fetch_user(account, *token)) status = account.publish_user(*user);
    }
  }
  return Answer(status.to_json());
}

std::optional<Reply> account_status_at_hand(Account& account, const Invocation&) {
  AccountStatus status = account.snapshot();
  // These are the two cases in which account_status() reads the store or asks the service, so the
  // two conditions must change together. Here they give nothing, and the caller gets no reply at
  // hand.
  if (status.state == "unknown" || (status.state == "signed_in" && !status.user)) return std::nullopt;
  return Answer(status.to_json());
}

Reply account_cancel(Account& account, const Invocation&) {
  if (!account.enabled()) return Answer(account.snapshot().to_json());
  // The flow ends before the store is read, so the cancelled poll can no longer publish over the
  // status set below. A token left from an earlier sign-in brings the status back to "signed_in".
  account.next_flow();
  AccountStatus status = signed_in_or_out(account.read_token());
  account.publish(status);
  return Answer(status.to_json());
}

Reply account_sign_out(Account& account, const Invocation&) {
  if (!account.enabled()) return Answer(account.snapshot().to_json());
  // Ended first, so that a sign-in still under way cannot publish "signed_in" after this sign-out.
  account.next_flow();
  const std::optional<std::string> token = account.read_token();
  // The token is read before it is erased, because the service needs it to end the sign-in. Having
  // no token counts as confirmed, since there is nothing to tell the service. The erase below
  // happens whatever the service answered, so signing out also works offline.
  const bool confirmed = !token || server_logout(account, *token);
  account.forget_token();
  AccountStatus status = AccountStatus::with_state("signed_out");
  if (!confirmed) {
    status.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
                     account.host() + "/account/security, where you can remove it.";
  }
  account.publish(status);
  return Answer(status.to_json());
}

Reply account_sign_in(Account& account, Opener& opener, const Invocation&) {
  SHELL_TRY(account_gate(account.enabled()));
  // Taking a new number before asking for a code ends the poll of an earlier sign-in.
  const std::uint64_t flow = account.next_flow();

  net::Request request = service_request(account, "POST", "/api/v1/device/code");
  Json body = Json::object();
  body["client_name"] = account.device_label();
  body["platform"] = "linux";
  request.set_json(body);
  auto answer = net::send(request);
  if (!answer) return fail(ErrorKind::Network, answer.error());

  const Json reply = answer->json();
  const std::optional<DeviceCode> code = read_device_code(answer->status, reply);
  if (!code) {
    const Json& message = member(reply, "message");
    std::string text =
        message.is_string() ? message.get<std::string>() : "The website did not give a code. Try again in a minute.";
    // The text is copied here because the next line moves it into the error. The windows and the
    // calling page thus get the same message.
    account.publish_for(flow, AccountStatus::signed_out(answer->status == 429 ? "throttled" : "error", text));
    return fail(std::move(text));
  }

  AccountStatus waiting = AccountStatus::with_state("waiting");
  waiting.code = code->user_code;
  waiting.verification_uri = code->verification_uri;
  // Pages get a point in time rather than a duration: a code that lasts 900 seconds and arrives at
  // 1000 expires at 1900.
  waiting.expires_at = unix_seconds() + code->lifetime;
  // Overtaken while the code was on its way (another sign-in, a cancel, a sign-out): nobody
  // would poll for it, so it is not shown.
  if (!account.publish_for(flow, waiting)) return Answer(account.snapshot().to_json());

  // The address comes from the service's answer, so it is opened only when is_service_address()
  // accepts it against the base URL. Otherwise the person still has the code and address in the
  // status.
  if (code->verification_uri_complete && is_service_address(*code->verification_uri_complete, account.base_url())) {
    opener.open(*code->verification_uri_complete);
  }
  // The code's values are copied, since `code` is gone once this command returns. The account is
  // captured by reference, which holds because it waits for its polls before it goes away.
  account.run_poll([&account, device_code = code->device_code, flow, interval = code->interval,
                    lifetime = code->lifetime] { poll_for_token(account, device_code, flow, interval, lifetime); });
  return Answer(waiting.to_json());
}

void poll_for_token(Account& account, std::string device_code, std::uint64_t flow, std::uint64_t interval,
                    std::uint64_t lifetime) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(lifetime, kMaxCodeLifetime));
  for (;;) {
    // Sleeping past the deadline would only postpone the inevitable "expired". A cancel, a
    // sign-out or another sign-in ends the wait, and the thread, at once.
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(interval));
    // With an interval of 5 seconds and 2 left, the wait is cut to 3: one second past the
    // deadline, so that the check below finds the code expired instead of sending another request.
    // With 10 seconds left, the full 5 are waited.
    if (now < deadline && deadline - now + std::chrono::seconds(1) < wait)
      wait = deadline - now + std::chrono::seconds(1);
    if (!account.wait_while_current(flow, wait)) return;
    if (Clock::now() > deadline) {
      account.publish_for(flow, AccountStatus::signed_out("expired", std::string(kExpiredMessage)));
      return;
    }
    net::Request request = service_request(account, "POST", "/api/v1/device/token");
    Json body = Json::object();
    body["device_code"] = device_code;
    request.set_json(body);
    // A cancel, a sign-out or another sign-in ends a poll that waits on the service, too.
    request.cancelled = [&account, flow] { return !account.is_current(flow); };
    auto answer = net::send(request);
    // Going round again leads back to the wait, so failed requests are spaced by the interval too,
    // and a flow that has ended meanwhile stops the poll there.
    if (!answer) continue;  // the network may come back before the code runs out
    const Json reply = answer->json();
    // Drops the answer of an ended flow before complete_sign_in() can store its token. A flow that
    // ends after this point is caught by publish_for() there.
    if (!account.is_current(flow)) return;
    const PollStep step = poll_step(answer->status, reply, interval);
    switch (step.kind) {
      case PollStep::Kind::Complete: complete_sign_in(account, flow, reply); return;
      case PollStep::Kind::End: account.publish_for(flow, AccountStatus::signed_out(step.reason, step.message)); return;
      // The interval carries over into the following rounds, so a longer one chosen by poll_step()
      // stays in force. The `break` leaves the switch, not the loop.
      case PollStep::Kind::Wait: interval = step.interval; break;
    }
  }
}

Reply account_window(Account& account, WindowOps& windows, const Invocation&) {
  SHELL_TRY(account_gate(account.enabled()));
  // A second sign-in window is not built while one exists. build_window() belongs on the main
  // thread, so this command has to run there.
  if (windows.exists("account")) SHELL_TRY(windows.present("account"));
  else SHELL_TRY(account.build_window());
  return Answer(Json(nullptr));
}

// The address is put together from the base URL and the code in the current status, and nothing of
// the page's call goes into it, so a page cannot choose what is opened.
Reply account_open_device(Account& account, Opener& opener, const Invocation&) {
  SHELL_TRY(account_gate(account.enabled()));
  const AccountStatus status = account.snapshot();
  if (!status.code || status.state != "waiting") return fail("no code is waiting");
  SHELL_TRY(opener.open_checked(account.base_url() + "/device?code=" + filter_user_code(*status.code)));
  return Answer(Json(nullptr));
}

}  // namespace shell
