/*
 * Translates calls from a page into Suite operations and their results into replies. A command
 * reads its arguments, checks that it may run and hands over to Suite; SHELL_TRY returns the first
 * error as the reply. For windows_open the suite check sits inside Suite::open, while the other
 * commands make it themselves.
 */
#include "windows/window_commands.h"

#include "base/args.h"
#include "windows/suite.h"

namespace shell {
namespace {

constexpr std::string_view kArgs = "args";

Result<OpenArgs> decode_open_args_object(const JsonDocument& doc, const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct OpenArgs"));
  OpenArgs args;
  bool has_app = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& member = it.value();
    // Unknown members are passed over before any check, so neither a wrong type nor a repeat in
    // them matters.
    if (key != "app" && key != "paths" && key != "search") continue;
    // The document is asked because the parsed object holds one value per key and no longer shows
    // a repeat.
    if (doc.has_duplicate("/args", key)) return fail("duplicate field `" + key + "`");
    if (key == "paths") {
      if (!member.is_array()) return fail(invalid_type(member, "a sequence"));
      for (const Json& p : member) {
        if (!p.is_string()) return fail(invalid_type(p, "a string"));
        args.paths.push_back(p.get<std::string>());
      }
    } else {
      if (!member.is_string()) return fail(invalid_type(member, "a string"));
      (key == "app" ? args.app : args.search) = member.get<std::string>();
      // Records that the member was there, not that it has text: an empty "app" passes here and is
      // refused by Suite::open as an unknown app.
      has_app = has_app || key == "app";
    }
  }
  if (!has_app) return fail("missing field `app`");
  return args;
}

}  // namespace

Result<OpenArgs> decode_open_args(const Invocation& call) {
  return ArgReader(call).structure(kArgs, decode_open_args_object);
}

Reply windows_open(Suite& suite, Grants& grants, const Site& site, WindowOps& windows, const Invocation& call) {
  const OpenArgs args = SHELL_TRY(decode_open_args(call));
  Json out = Json::object();
  // The calling window's label goes along because Suite::open accepts the hub alone.
  out["id"] = SHELL_TRY(suite.open(call.window, args, grants, site, windows));
  return Answer(std::move(out));
}

Reply windows_list(Suite& suite, WindowOps& windows, const Invocation&) {
  SHELL_TRY(suite_gate(suite.is_suite()));
  return Answer(suite.list(windows));
}

Reply windows_focus(Suite& suite, WindowOps& windows, const Invocation& call) {
  const std::string id = SHELL_TRY(ArgReader(call).text("id"));
  SHELL_TRY(suite_gate(suite.is_suite()));
  // "main" passes as well, so the hub can be focused by its label. A window whose label is of
  // neither known form is reported as unknown even if it exists.
  if (!Suite::app_of_label(id) || !windows.exists(id)) return fail("unknown window");
  SHELL_TRY(suite.focus(windows, id));
  return Answer(Json(nullptr));
}

Reply windows_focus_hub(Suite& suite, WindowOps& windows, const Invocation&) {
  SHELL_TRY(suite_gate(suite.is_suite()));
  if (!windows.exists(kMainWindow)) return fail("no hub");
  SHELL_TRY(suite.focus(windows, std::string(kMainWindow)));
  return Answer(Json(nullptr));
}

}  // namespace shell
