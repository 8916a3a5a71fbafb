#pragma once
// The command dispatcher: maps command names to handlers and runs each either at once on the
// event-loop thread or as a task on the worker pool.

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/command.h"
#include "base/host.h"

namespace shell {

class Account;
class Control;
class Grants;
class Launch;
class Site;
class Suite;
class Updates;
struct ShellConfig;
struct ShellFlags;

// What a handler works with: the desktop, and the shell's parts, made once at start-up in this
// order (each may need those before it). Handlers reach them from any thread.
struct Shell {
  Host& host;
  const ShellConfig& config;
  const ShellFlags& flags;
  Site& site;
  Suite& suite;
  Grants& grants;
  Launch& launch;
  Control& control;
  Account& account;
  Updates& updates;
};

// Where a command runs: at once on the event-loop thread, or as a task of the worker pool, or of
// one of the shares for commands that wait on the web service (the pages' cloud requests; the
// account's calls).
enum class Runs { EventLoop, Async, Network, Account };

// Decodes its arguments, applies its caller rule, then does its work.
using Handler = std::function<Reply(Shell&, const Invocation&)>;
// For an Async command: the answer when it is at hand without waiting for anything (no disk,
// keyring or network), given on the event-loop thread; nothing sends the call to the worker pool.
using QuickHandler = std::function<std::optional<Reply>(Shell&, const Invocation&)>;

struct CommandSpec {
  std::string_view name;
  Runs runs;
  Handler handler;
  QuickHandler quick = nullptr;
};

class Dispatcher {
 public:
  Dispatcher(Shell& shell, const std::vector<CommandSpec>& table);

  // Main thread. False for a name that is not in the table (nothing is answered then).
  bool dispatch(Invocation call, Responder respond);

 private:
  Shell& m_shell;
  std::unordered_map<std::string_view, CommandSpec> m_table;
};

// Every command the shell answers.
std::vector<CommandSpec> command_table();

}  // namespace shell
