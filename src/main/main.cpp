/*
 * Starts the shell and exits with the status run_shell returns.
 */
#include "main/startup.h"

int main(int argc, char** argv) { return shell::run_shell(argc, argv); }
