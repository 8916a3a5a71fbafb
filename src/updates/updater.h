#pragma once
// The update check: ask the feed, ask the person, download, verify, install, restart.

#include <functional>
#include <string>

#include "base/host.h"
#include "base/result.h"
#include "updates/feed.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/updates.h"

namespace shell {

// The HTTP requests of a check.
class UpdateNet {
 public:
  virtual ~UpdateNet() = default;
  struct Answer {
    int status = 0;
    std::string body;
  };
  // GET asking for JSON. Every status is an answer; only a failed exchange is an error.
  virtual Result<Answer> get_feed(const std::string& url) = 0;
  // GET asking for "application/octet-stream", the body written to `fd`. An answer outside
  // 200-299 fails with "Download request failed with status: " and the status.
  virtual Result<> download(const std::string& url, int fd) = 0;
};

struct UpdaterDeps {
  UpdateNet& net;
  MessageDialogs& dialogs;
  Relauncher& relauncher;
  std::function<Installation()> installation;  // asked once per check, off the main thread
  RunProgram run;
  bool as_root = false;
  std::string name;     // the product name
  std::string version;  // the running version
};

// The dialogs' texts.
std::string no_update_message(std::string_view name, std::string_view current);
std::string update_available_message(std::string_view name, std::string_view offered, std::string_view current);

// One check; `interactive` when a page asked for it. The outcome word ("off", "busy",
// "current", "declined"), or the error text. After a successful install the shell restarts and
// this does not return.
Result<std::string> check_for_update(Updates& updates, UpdaterDeps& deps, bool interactive);

// The same with the real network, installation and package tools, for this running program.
Result<std::string> run_update_check(Updates& updates, MessageDialogs& dialogs, Relauncher& relauncher,
                                     bool interactive);

// Downloads the release next to where it goes, verifies it and installs it.
Result<> install_release(const Release& release, const MinisignKey& key, const Installation& installation,
                         UpdaterDeps& deps);

}  // namespace shell
