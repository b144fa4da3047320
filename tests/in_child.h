// Runs a piece of code in a forked child with its standard error captured,
// optionally as the unprivileged user: for unit tests of procedures that
// print diagnostics, end the process, or change process-wide state.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/harness.h"

namespace testkit {

struct child_result {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string err;  // everything written to descriptor 2
};

// The child's diagnostics carry the program name "install", and the child
// ends with the value `body` returns (125 when privileges cannot be dropped).
inline child_result run_in_child(const std::function<int()> &body, bool unprivileged = false) {
  child_result result;
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }
  if (child == 0) {
    dup2(err_pipe[1], 2);
    program_invocation_name = const_cast<char *>("install");
    if (unprivileged && !drop_privileges()) _exit(125);
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  close(err_pipe[1]);
  char buffer[4096];
  for (;;) {
    ssize_t got = read(err_pipe[0], buffer, sizeof buffer);
    if (got > 0) {
      result.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace testkit
