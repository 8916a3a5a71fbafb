#include <malloc.h>

#include "main/startup.h"

int main(int argc, char** argv) {
  // One allocation arena: the engine streams the application's assets to the page in small
  // chunks handed between threads, and with an arena per thread the freed chunks pile up as
  // resident memory (a 256 MiB asset grew this process by up to 150 MiB; with one arena by
  // about 25). The threads of this process allocate little besides.
  mallopt(M_ARENA_MAX, 1);
  return shell::run_shell(argc, argv);
}
