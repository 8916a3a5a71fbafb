#pragma once
// The update check's requests over the shell's HTTP client.

#include <memory>
#include <string_view>

#include "updates/updater.h"

namespace shell {

// Built per request from the process's environment (proxies, trusted certificates).
std::unique_ptr<UpdateNet> make_update_net();

// "404 Not Found": the status code and its standard reason phrase.
std::string http_status_text(int status);

}  // namespace shell
