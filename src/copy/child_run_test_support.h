// For the copy engine's unit tests: runs a piece of the engine in a forked
// child, optionally as the unprivileged user and with a given standard
// input, and captures what it wrote to standard error and its exit status.
#pragma once

#include <functional>
#include <string>

#include "tests/in_child.h"

namespace copy_testing {

struct child_options {
  bool unprivileged = false;
  int stdin_fd = -1;  // becomes descriptor 0 when set
  const char *program_name = "brindle";
};

struct child_outcome {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string err;  // all of standard error
};

// The body's result is the child's exit status (125: the child could not
// be set up).
inline child_outcome run_in_child(const std::function<int()> &body, child_options options = {}) {
  testkit::child_spec spec;
  spec.unprivileged = options.unprivileged;
  spec.stdin_fd = options.stdin_fd;
  spec.program_name = options.program_name;
  testkit::child_result result = testkit::run_in_child(body, spec);
  return {result.status, result.err};
}

}  // namespace copy_testing
