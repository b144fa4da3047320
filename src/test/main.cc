// test: evaluates one conditional expression; answers by exit status only.
#include <cstdlib>

#include "support/diagnostics.h"
#include "test/grammar.h"

int main(int argc, char **argv) {
  start_program(argc > 0 ? argv[0] : nullptr, "test");
  failure_exit_status = 2;
  std::atexit(close_standard_output);
  return evaluate_arguments(argc, argv);
}
