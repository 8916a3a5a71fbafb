#pragma once
// The shell's side of the command transport: calls from the pages of windows built with command
// access, dispatched to the command handler, with the answers sent back (see ipc.cpp).

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "base/command.h"
#include "base/host.h"
#include "base/worker_pool.h"

namespace shell::platform {

struct CommandTransport {
  MainThread& main;
  // Only calls from documents of this origin (and blob: documents they made) reach the handler.
  const std::string& own_origin;
  // Takes each call; returns false for a name it does not know.
  std::function<bool(Invocation, Responder)> handler;
  WorkerPool decode_workers{2};  // large arguments are decoded here

  // Takes the calls that the page in `view` makes from now on, as the window `label`'s.
  void listen(WebKitWebView* view, const std::string& label);
};

}  // namespace shell::platform
