#pragma once
// The hub page's commands for the control endpoint: start, stop, status, a new token, ending a
// session, and the replies to relayed messages.

#include "base/command.h"

namespace shell {

class Control;

// Hub gate: the suite edition, called by the hub.
Reply control_start(Control& control, bool suite, const Invocation& call);
Reply control_stop(Control& control, bool suite, const Invocation& call);
Reply control_server(Control& control, bool suite, const Invocation& call);
Reply control_new_token(Control& control, bool suite, const Invocation& call);
Reply control_drop_session(Control& control, bool suite, const Invocation& call);
// Only the hub's caller check: a reply can only be for a relay of this run, which needed the suite.
Reply control_reply(Control& control, bool suite, const Invocation& call);

}  // namespace shell
