#include "control/control_commands.h"

#include "base/args.h"
#include "control/control.h"

namespace shell {

Reply control_start(Control& control, bool suite, const Invocation& call) {
  SHELL_TRY(hub_gate(suite, call.window));
  auto status = control.start();
  if (!status) return std::move(status).take_error();
  return Answer(std::move(*status));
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
  auto token = control.new_token();
  if (!token) return std::move(token).take_error();
  return Answer(Json(std::move(*token)));
}

Reply control_drop_session(Control& control, bool suite, const Invocation& call) {
  auto id = ArgReader(call).text("id");
  if (!id) return std::move(id).take_error();
  SHELL_TRY(hub_gate(suite, call.window));
  return Answer(Json(control.drop_session(*id)));
}

Reply control_reply(Control& control, bool, const Invocation& call) {
  ArgReader reader(call);
  auto id = reader.u64("id");
  if (!id) return std::move(id).take_error();
  auto answer = reader.optional_any("answer");
  if (!answer) return std::move(answer).take_error();
  auto missing = reader.optional_boolean("missing");
  if (!missing) return std::move(missing).take_error();
  if (call.window != kMainWindow) return fail("not_allowed: only the hub");
  if (missing->value_or(false)) control.reply(*id, missing_listener_error());
  else control.reply(*id, std::move(*answer));
  return Answer(Json(nullptr));
}

}  // namespace shell
