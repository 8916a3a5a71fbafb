#pragma once
// The engine's context that every window shares: where pages keep their data, the web processes'
// sandbox, and the extension that carries commands with the pages it serves.

#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/gobject.h"
#include "platform/engine/sandbox.h"

namespace shell::platform {

struct WebEngine {
  // The origin whose documents get a page's start-up scripts.
  const std::string& own_origin;
  // Where WebKit keeps the pages' own storage; nothing keeps it in memory.
  std::optional<std::string> website_data_dir;
  std::string extension_dir;  // the web process extension's folder
  SandboxProbe sandbox;
  AccessibilityProxy accessibility;  // started with the sandbox's trial (life_cycle.cpp)
  GRef<WebKitWebContext> context;
  // Whether the extension sends the pages' console messages to the shell.
  bool console_to_shell = false;
  // Whether web processes get SharedArrayBuffer, and with it load only the own origin's content.
  bool threads = false;
  // Start-up scripts by their number (from 1), and the numbers of each page's, by page id, for the
  // web process extension.
  std::map<std::string, guint64> script_numbers;
  std::map<guint64, std::vector<guint64>> designated;

  // Makes the context, once: true when this call made it.
  bool create();
  // The extension gives the view's page its start-up scripts (and the command transport with
  // them), in documents of the own origin only, from the page's first document on. Returns the
  // page's id.
  guint64 designate(WebKitWebView* view, const std::vector<std::string>& scripts);
  // The page is gone: the extension forgets it.
  void release(guint64 page);
};

}  // namespace shell::platform
