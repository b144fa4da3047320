// Runs a program the way a user or a script would: an exact argument vector,
// an exact environment, given standard input, optionally as an unprivileged
// user, and captures its exit status and both output streams.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The unprivileged identity tests drop to ("nobody" on Debian).
inline constexpr uid_t unprivileged_uid = 65534;
inline constexpr gid_t unprivileged_gid = 65534;

enum class output_mode { capture, closed, dev_full, dev_null };

struct run_spec {
  // The whole argument vector, argv[0] included; no_argv leaves it empty
  // (argc == 0), as a hostile caller of execve can.
  std::vector<std::string> argv;
  bool no_argv = false;
  // The whole environment.  Defaults to a minimal POSIX-locale one so that
  // messages do not depend on the machine running the tests.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  std::string input;             // written to standard input, then closed
  bool stdin_closed = false;     // start with descriptor 0 closed instead
  output_mode out = output_mode::capture;
  bool unprivileged = false;     // setgroups(0), setgid/setuid 65534 in the child
  std::string cwd;               // working directory, empty: inherit
  std::optional<mode_t> umask;   // umask of the child, default: inherit
  std::function<void()> in_child;  // last set-up in the child before exec
  int timeout_seconds = 60;      // the child is killed after this long
};

struct run_result {
  int status = -1;        // exit status, or -1 when killed by a signal
  int signal = 0;         // terminating signal, or 0
  bool timed_out = false;
  std::string setup_failure;  // the failed set-up call and its error, or ""
  std::string out;
  std::string err;
};

// Path of a built program ("test", "install"): a copy of the build's
// program in reachable_directory(), so that it runs for the unprivileged
// user wherever the build tree lies.
std::string program_path(std::string_view name);

// A directory of this test process that every user may enter, removed at
// the process's exit.  The build tree may lie where the unprivileged user
// cannot reach (a clone in a home directory of mode 0700), so what a run
// as that user needs from the build is copied here.
const std::string &reachable_directory();

// Copies the file `from` to reachable_directory() + "/" + `relative`
// (missing parents made) with permission bits `mode`, once per process;
// returns the copy's path.  Throws when the copy cannot be made.
std::string reachable_copy(const std::string &from, const std::string &relative,
                           mode_t mode = 0644);

// Runs the file at `path`.  argv[0] is taken from spec.argv.
run_result run(const std::string &path, const run_spec &spec);

// Convenience: run a built program with argv[0] = its short name.
run_result run_program(std::string_view name, std::vector<std::string> args,
                       run_spec spec = {});

bool running_as_root();

// Why a test skips when not running_as_root(): it acts as the unprivileged
// user, gives files away or mounts a file system.
inline constexpr const char *needs_root = "needs root";

// A name as the programs' messages show it in the POSIX locale, the
// locale of run_spec's default environment.
inline std::string q(std::string_view name) {
  return "`" + std::string(name) + "'";
}

// Drops to the unprivileged identity in the current process (for children).
// Returns false when that is not possible.
bool drop_privileges();

// For the set-up of a child process (a run_spec's in_child, or what
// run_in_child does before its body): reports `call` (and the name it was
// given, if any) with errno's text and ends the child with status 125.
// The report reaches the test's output as a failure of its own, so a
// set-up that fails never shows as a bare exit status.
[[noreturn]] void child_setup_failed(const char *call, const std::string &name = "");

// The descriptor child_setup_failed writes to in this process (-1: standard
// error only).  Set in a freshly forked child by those who fork them.
void set_child_setup_report(int fd);

// After the child has ended: reads its set-up report from `fd` (closing it)
// and, when there is one, fails the current test with it.  Returns the
// report, "" when the set-up succeeded.
std::string collect_child_setup_report(int fd);

}  // namespace testkit
