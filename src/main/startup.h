#pragma once

namespace shell {

// Assembles the shell on the platform, runs it until the last window has closed and returns the
// exit status. A start-up failure is reported on standard error and aborts the process.
int run_shell(int argc, char** argv);

}  // namespace shell
