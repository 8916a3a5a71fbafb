#pragma once
// The suite's window commands: qs_windows_open, qs_windows_list, qs_windows_focus and
// qs_windows_focus_hub. All run on the main thread.

#include "base/command.h"
#include "base/host.h"
#include "windows/suite.h"

namespace shell {

class Grants;
class Site;
class Suite;

Reply windows_open(Suite& suite, Grants& grants, const Site& site, WindowOps& windows, const Invocation& call);
Reply windows_list(Suite& suite, WindowOps& windows, const Invocation& call);
Reply windows_focus(Suite& suite, WindowOps& windows, const Invocation& call);
Reply windows_focus_hub(Suite& suite, WindowOps& windows, const Invocation& call);

// The `args` member of qs_windows_open.
Result<OpenArgs> decode_open_args(const Invocation& call);

}  // namespace shell
