// For the copy engine's unit tests: runs a piece of the engine in a forked
// child, optionally as the unprivileged user and with a given standard
// input, and captures what it wrote to standard error and its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/harness.h"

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
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    return {};
  }
  if (pid == 0) {
    program_invocation_name = const_cast<char *>(options.program_name);
    if (dup2(err_pipe[1], 2) < 0) _exit(125);
    if (options.stdin_fd >= 0 && dup2(options.stdin_fd, 0) < 0) _exit(125);
    if (options.unprivileged && !testkit::drop_privileges()) _exit(125);
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(err_pipe[1]);
  child_outcome outcome;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

}  // namespace copy_testing
