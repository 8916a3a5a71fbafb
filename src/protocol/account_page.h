#pragma once
// The shell's built-in sign-in page, in the person's language.

#include <string>

namespace shell {

// The page, with the service host in its texts. The same for the whole run.
const std::string& account_page();

}  // namespace shell
