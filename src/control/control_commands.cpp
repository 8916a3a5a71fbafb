/*
 * Each command reads its arguments, checks the caller, makes one call on Control and wraps what
 * comes back as the answer. A failed argument or check ends the command before Control is touched.
 */
#include "control/control_commands.h"

#include "base/args.h"
#include "control/control.h"

namespace shell {

Reply control_start(Control& control, bool suite, const Invocation& call) {
  // Arguments are read ahead of the gate, so a malformed one is reported before the caller is
  // judged.
  const std::optional<bool> other_port = SHELL_TRY(ArgReader(call).optional_boolean("otherPort"));
  SHELL_TRY(hub_gate(suite, call.window));
  // An absent otherPort counts as false.
  return Answer(SHELL_TRY(control.start(other_port.value_or(false))));
}

Reply control_stop(Control& control, bool suite, const Invocation& call) {
  SHELL_TRY(hub_gate(suite, call.window));
  control.stop();
  return Answer(Json(nullptr));
}

Reply control_server(Control& control, bool suite, const Invocation& call) {
  SHELL_TRY(hub_gate(suite, call.window));
  return Answer(control.status());
}

Reply control_new_token(Control& control, bool suite, const Invocation& call) {
  SHELL_TRY(hub_gate(suite, call.window));
  return Answer(Json(SHELL_TRY(control.new_token())));
}

Reply control_drop_session(Control& control, bool suite, const Invocation& call) {
  const std::string id = SHELL_TRY(ArgReader(call).text("id"));
  SHELL_TRY(hub_gate(suite, call.window));
  return Answer(Json(control.drop_session(id)));
}

Reply control_reply(Control& control, bool suite, const Invocation& call) {
  ArgReader reader(call);
  const std::uint64_t id = SHELL_TRY(reader.u64("id"));
  // Stays optional down to Control::reply, so an absent answer is passed on as absent.
  std::optional<Json> answer = SHELL_TRY(reader.optional_any("answer"));
  const std::optional<bool> missing = SHELL_TRY(reader.optional_boolean("missing"));
  // Only the caller is checked: the relay script of any edition's main window may reply.
  (void)suite;
  if (call.window != kMainWindow) return fail(ErrorKind::NotAllowed, "only the hub");
  // A true missing wins over any answer sent with it: the relay then gets the missing-listener
  // error.
  if (missing.value_or(false)) control.reply(id, missing_listener_error());
  else control.reply(id, std::move(answer));
  return Answer(Json(nullptr));
}

}  // namespace shell
