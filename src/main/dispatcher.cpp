/*
 * Finds a call's command by name in a table filled at construction, then answers it on the calling
 * thread or hands it to one of three worker pools.
 */
#include "main/dispatcher.h"

#include <memory>

#include "base/worker_pool.h"

namespace shell {

Dispatcher::Dispatcher(Shell& shell, const std::vector<CommandSpec>& table) : m_shell(shell) {
  // emplace keeps the first spec when a name occurs twice.
  for (const CommandSpec& spec : table) m_table.emplace(spec.name, spec);
}

bool Dispatcher::dispatch(Invocation call, Responder respond) {
  auto it = m_table.find(call.command);
  if (it == m_table.end()) return false;
  const CommandSpec& spec = it->second;
  if (spec.runs == Runs::EventLoop) {
    respond(spec.handler(m_shell, call));
    return true;
  }
  if (spec.quick) {
    if (std::optional<Reply> answer = spec.quick(m_shell, call)) {
      respond(std::move(*answer));
      return true;
    }
  }
  // `call` is empty from here on, so the quick handler has to run before this.
  auto shared = std::make_shared<Invocation>(std::move(call));
  WorkerPool& pool = spec.runs == Runs::Network   ? m_shell.host.network
                     : spec.runs == Runs::Account ? m_shell.host.account_calls
                                                  : m_shell.host.workers;
  // The task uses `this` and m_shell later, on a worker, so both must outlive it.
  pool.spawn([this, handler = spec.handler, shared, respond] { respond(handler(m_shell, *shared)); });
  return true;
}

}  // namespace shell
