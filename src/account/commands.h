#pragma once
// The account's commands: status, sign-in and its poll, cancel, sign-out, the approval page, and
// the proxy to the service's sync API.

#include "account/account.h"
#include "base/command.h"
#include "base/host.h"

namespace shell {

// qs_account_status: the status; the first call after start-up reads the credential store, and
// a call while signed in without a known user looks the user up.
Reply account_status(Account& account, const Invocation& call);
// The status when answering needs neither the credential store nor the service: every state but
// "unknown", and "signed_in" once the user is known.
std::optional<Reply> account_status_at_hand(Account& account, const Invocation& call);
// qs_account_cancel: ends a sign-in in progress; signed in when a token is stored.
Reply account_cancel(Account& account, const Invocation& call);
// qs_account_sign_out: tells the service, forgets the token, signed out.
Reply account_sign_out(Account& account, const Invocation& call);
// qs_account_sign_in: asks the service for a code, opens the approval page and polls for the
// token on a thread of its own.
Reply account_sign_in(Account& account, Opener& opener, const Invocation& call);
// qs_account_open_device: opens the approval page for the waiting code.
Reply account_open_device(Account& account, Opener& opener, const Invocation& call);
// qs_cloud_request: the page's request to the sync API, with the stored token.
Reply cloud_request(Account& account, const Invocation& call);

// qs_account_window: brings the sign-in window forward, building it when there is none.
Reply account_window(Account& account, WindowOps& windows, const Invocation& call);

// The body of a sign-in's poll thread.
void poll_for_token(Account& account, std::string device_code, std::uint64_t flow, std::uint64_t interval,
                    std::uint64_t lifetime);

}  // namespace shell
