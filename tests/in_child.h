// Runs a piece of code in a forked child with its output captured,
// optionally as the unprivileged user, with given standard input, working
// directory and umask: for unit tests of procedures that print, end the
// process, or change process-wide state.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "tests/harness.h"

namespace testkit {

struct child_spec {
  const char *program_name = "install";  // what diagnostics start with
  bool unprivileged = false;             // run as uid/gid 65534
  std::optional<std::string> input;      // standard input, through a pipe
  int stdin_fd = -1;                     // or this descriptor as standard input
  std::string cwd;                       // working directory, empty: inherit
  std::optional<mode_t> umask;
  int timeout_seconds = 60;              // the child is killed after this long
};

struct child_result {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;  // everything written to descriptor 1
  std::string err;  // everything written to descriptor 2
};

namespace detail {

inline std::string read_back(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace detail

// The child ends with the value `body` returns (125 when it cannot be set
// up; the test then fails with the call that failed).  Output goes to
// memory files, so a chatty child never blocks.
inline child_result run_in_child(const std::function<int()> &body, const child_spec &spec = {}) {
  child_result result;
  int out = memfd_create("out", MFD_CLOEXEC);
  int err = memfd_create("err", MFD_CLOEXEC);
  int setup = memfd_create("setup", MFD_CLOEXEC);
  int in[2] = {-1, -1};
  if (out < 0 || err < 0 || setup < 0 || (spec.input && pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "no memory file or pipe for a child: " << std::strerror(errno);
    return result;
  }
  if (spec.input) {
    // Inputs of tests are small enough for the pipe's buffer.
    if (write(in[1], spec.input->data(), spec.input->size()) !=
        static_cast<ssize_t>(spec.input->size())) {
      ADD_FAILURE() << "writing a child's input: " << std::strerror(errno);
      return result;
    }
    close(in[1]);
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (child == 0) {
    set_child_setup_report(setup);
    if (dup2(out, 1) < 0) child_setup_failed("dup2 of standard output");
    if (dup2(err, 2) < 0) child_setup_failed("dup2 of standard error");
    if (spec.input && dup2(in[0], 0) < 0) child_setup_failed("dup2 of standard input");
    if (spec.stdin_fd >= 0 && dup2(spec.stdin_fd, 0) < 0)
      child_setup_failed("dup2 of standard input");
    if (spec.umask) umask(*spec.umask);
    if (spec.unprivileged && !drop_privileges()) child_setup_failed("dropping to uid/gid 65534");
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) child_setup_failed("chdir", spec.cwd);
    program_invocation_name = const_cast<char *>(spec.program_name);
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  if (spec.input) close(in[0]);
  // Waited for a bounded time: a child that hangs fails its test in
  // seconds instead of holding up the suite.
  int status = 0;
  bool ended = false;
  for (long waited_ms = 0; waited_ms < spec.timeout_seconds * 1000L; ++waited_ms) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno != EINTR)) {
      ended = got == child;
      break;
    }
    usleep(1000);
  }
  if (!ended) {
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "the child did not end within " << spec.timeout_seconds << " s";
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = detail::read_back(out);
  result.err = detail::read_back(err);
  collect_child_setup_report(setup);
  return result;
}

// What a child whose body hands back a text ended with: how it ended and
// its output, as run_in_child's, and the text.
struct reported_result : child_result {
  std::string report;
};

// Runs `body` as run_in_child does, for a body that tells what it found as
// a text: the child ends with 0 once the text is handed back (122 when it
// cannot be), or however the body itself ends it; `report` is empty then.
inline reported_result run_reporting_child(const std::function<std::string()> &body,
                                           const child_spec &spec = {}) {
  reported_result result;
  const int report = memfd_create("report", MFD_CLOEXEC);
  if (report < 0) {
    ADD_FAILURE() << "no memory file for a child's report: " << std::strerror(errno);
    return result;
  }
  static_cast<child_result &>(result) = run_in_child(
      [&] {
        const std::string text = body();
        std::fflush(nullptr);
        return write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 122;
      },
      spec);
  result.report = detail::read_back(report);
  return result;
}

// The short form: standard error (and output) captured, optionally
// unprivileged.
inline child_result run_in_child(const std::function<int()> &body, bool unprivileged) {
  child_spec spec;
  spec.unprivileged = unprivileged;
  return run_in_child(body, spec);
}

// The signals that stop a run from outside, which install catches.
inline constexpr int stop_signal_numbers[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

// In a child: every stop signal with its default action and unblocked,
// whatever the test process inherited, and no core file from SIGQUIT.
inline void default_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : stop_signal_numbers) {
    signal(number, SIG_DFL);
    sigaddset(&stops, number);
  }
  if (sigprocmask(SIG_UNBLOCK, &stops, nullptr) != 0) child_setup_failed("sigprocmask");
  const rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) child_setup_failed("setrlimit");
}

}  // namespace testkit
