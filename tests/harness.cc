/*
 * Forks and executes a program with exactly the arguments and environment asked for, feeds its
 * input and drains its outputs in one poll loop, then reaps it. Programs are first copied once
 * into a directory that other users can enter, and the process that made the directory removes it.
 * A separate set-up pipe tells a failed preparation from a program's own exit: the child writes to
 * it before ending, while a successful exec closes it empty. The parent reads that pipe only after
 * reaping the child.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "tests/fixtures.h"

namespace testkit {
namespace {

// Set after the fork, so it changes only the child's copy and the parent keeps -1.
int child_setup_report_fd = -1;

// Runs in the child. Except with capture, nothing the program prints reaches the pipe, so the
// parent reads end of file there and the captured text stays empty. Writes to /dev/full fail with
// ENOSPC.
void redirect_output(int fd, output_mode mode, int pipe_write) {
  switch (mode) {
    case output_mode::capture:
      if (dup2(pipe_write, fd) < 0) child_setup_failed("dup2 of the output pipe");
      break;
    case output_mode::closed:
      close(fd);
      break;
    case output_mode::dev_full:
    case output_mode::dev_null: {
      const char *device = mode == output_mode::dev_full ? "/dev/full" : "/dev/null";
      int dev = open(device, O_WRONLY);
      if (dev < 0) child_setup_failed(device);
      if (dup2(dev, fd) < 0) child_setup_failed("dup2 of the device");
      close(dev);
      break;
    }
  }
}

// The monotonic clock is not moved by changes to the system time, so a deadline computed from it
// holds. 5 s and 250000000 ns give 5.25.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The directory behind reachable_directory().  Only the process that made
// it removes it: a forked child that ends through exit() leaves it alone.
class reachable_place {
 public:
  reachable_place() : owner_(getpid()) {
    char pattern[] = "/tmp/brindle-reachable-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    // mkdtemp has replaced the Xs in place, so pattern now holds the real name.
    path_ = pattern;
    // mkdtemp creates the directory with mode 0700, which would keep the unprivileged user out.
    if (chmod(path_.c_str(), 0755) != 0)
      throw std::runtime_error("chmod " + path_ + ": " + std::strerror(errno));
  }
  ~reachable_place() {
    if (getpid() == owner_) remove_tree(path_);
  }
  reachable_place(const reachable_place &) = delete;
  reachable_place &operator=(const reachable_place &) = delete;

  const std::string &path() const { return path_; }
  // True the first time a name is asked for.
  bool first_time(const std::string &relative) { return copied_.insert(relative).second; }

 private:
  pid_t owner_;
  std::string path_;
  std::set<std::string> copied_;
};

// The directory is made on first use, so a process that never asks for it creates none.
reachable_place &place() {
  static reachable_place the_place;
  return the_place;
}

}  // namespace

const std::string &reachable_directory() { return place().path(); }

std::string reachable_copy(const std::string &from, const std::string &relative, mode_t mode) {
  std::string to = place().path() + "/" + relative;
  if (!place().first_time(relative)) return to;
  // Makes each parent from the top down: "a/b/f" gives "a", then "a/b". The part after the last
  // slash is the file itself.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::string parent = place().path() + "/" + relative.substr(0, slash);
    if (!exists(parent)) make_dir(parent, 0755);
  }
  write_file(to, read_file(from), mode);
  return to;
}

std::string program_path(std::string_view name) {
  return reachable_copy(std::string(BRINDLE_BIN_DIR) + "/" + std::string(name),
                        "bin/" + std::string(name), 0755);
}

void child_setup_failed(const char *call, const std::string &name) {
  // Saved first, because the calls below may change errno.
  const int error = errno;
  char text[1024];
  int length = std::snprintf(text, sizeof text, "%s%s%s: %s\n", call, name.empty() ? "" : " ",
                             name.c_str(), std::strerror(error));
  // snprintf returns the length the whole text would need: 1500 is cut to 1023, the bytes really
  // in the buffer without its terminating null.
  if (length > static_cast<int>(sizeof text) - 1) length = sizeof text - 1;
  if (child_setup_report_fd >= 0 && write(child_setup_report_fd, text, length) < 0) {
    // Standard error below still carries it.
  }
  // Also where the child's own diagnostics go, for tests that show them.
  dprintf(2, "harness: %s", text);
  // Exit status 125 marks a set-up failure, distinct from a program's own.
  _exit(125);
}

void set_child_setup_report(int fd) { child_setup_report_fd = fd; }

std::string collect_child_setup_report(int fd) {
  std::string report;
  // A memory file is read from its start; a pipe cannot seek and need not.
  lseek(fd, 0, SEEK_SET);
  char buffer[1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!report.empty()) ADD_FAILURE() << "the child could not be set up: " << report;
  return report;
}

bool running_as_root() { return geteuid() == 0; }

// The order matters: once setuid has given up root, the process may no longer change its groups or
// gid.
bool drop_privileges() {
  if (setgroups(0, nullptr) != 0) return false;
  if (setgid(unprivileged_gid) != 0) return false;
  if (setuid(unprivileged_uid) != 0) return false;
  return getuid() == unprivileged_uid && geteuid() == unprivileged_uid;
}

run_result run(const std::string &path, const run_spec &spec) {
  int in_pipe[2], out_pipe[2], err_pipe[2], setup_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(setup_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<char *> argv;
  if (!spec.no_argv)
    for (const auto &a : spec.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  // A sanitizer build's settings reach the programs whatever environment a
  // test gives them, so that every report stops the run.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    bool given = false;
    // Matches only at the start of an entry, so a test that passes "ASAN_OPTIONS=" with no value
    // still keeps its own setting.
    for (const auto &e : env) given |= e.rfind(std::string(name) + "=", 0) == 0;
    if (value != nullptr && !given) env.push_back(std::string(name) + "=" + value);
  }
  // The pointers refer into env's strings, so they are taken only after the last push_back, which
  // could move them.
  std::vector<char *> envp;
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  // Otherwise the child would inherit unwritten stdio text and could print it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The report's pipe closes at the exec, so an empty one means the
    // program was started.
    set_child_setup_report(setup_pipe[1]);
    // The parent ignores SIGPIPE after its first run, and an ignored signal stays ignored across
    // exec.
    signal(SIGPIPE, SIG_DFL);
    if (spec.stdin_closed) {
      close(0);
    } else if (dup2(in_pipe[0], 0) < 0) {
      child_setup_failed("dup2 of standard input");
    }
    redirect_output(1, spec.out, out_pipe[1]);
    if (dup2(err_pipe[1], 2) < 0) child_setup_failed("dup2 of standard error");
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) child_setup_failed("chdir", spec.cwd);
    if (spec.umask) umask(*spec.umask);
    // The working directory is entered with the parent's rights, but in_child already runs as the
    // unprivileged user.
    if (spec.unprivileged && !drop_privileges()) child_setup_failed("dropping to uid/gid 65534");
    if (spec.in_child) spec.in_child();
    execve(path.c_str(), argv.data(), envp.data());
    child_setup_failed("execve", path);
  }

  // While the parent held these write ends open, its reads of the outputs and of the set-up report
  // would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(setup_pipe[1]);
  // Writing to a program that has stopped reading must fail with EPIPE, not kill the test process.
  signal(SIGPIPE, SIG_IGN);

  run_result result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (spec.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could deadlock: the child stuck on a full output pipe, the
    // parent on a full input pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  double deadline = now_seconds() + spec.timeout_seconds;

  // Ends when both outputs reach end of file, even if some input is still unsent.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int ready = poll(fds, n, left_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < n; ++i) {
      // Tests for any event, since poll also reports POLLHUP and POLLERR unasked; the read or
      // write below then finds the end or the error.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, spec.input.data() + written, spec.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any other error, such as EPIPE, counts the input as fully sent, so the descriptor is
        // closed below and no longer polled.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = spec.input.size();
        if (written == spec.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the child normally shows up here as killed by SIGKILL, with status left at -1.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  result.setup_failure = collect_child_setup_report(setup_pipe[0]);
  return result;
}

// Replaces whatever spec.argv held: "test" with {"x"} runs as {"test", "x"}.
run_result run_program(std::string_view name, std::vector<std::string> args, run_spec spec) {
  spec.argv.clear();
  spec.argv.emplace_back(name);
  for (auto &a : args) spec.argv.push_back(std::move(a));
  return run(program_path(name), spec);
}

}  // namespace testkit
