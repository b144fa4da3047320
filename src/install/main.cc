// install: copies files into place with their modes, owner and group.
#include <cstdlib>

#include "support/diagnostics.h"

int main(int argc, char **argv) {
  start_program(argc > 0 ? argv[0] : nullptr, "install");
  std::atexit(close_standard_output);
  return 1;
}
