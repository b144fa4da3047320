// Running a built program under the preloaded failure library
// (tests/failio): what to arm it with for one run, the environment that
// does so (with a copy of the library the unprivileged user can load), a
// run with its report read back (the calls counted, and those traced and
// failed), and a run held at one call while the test acts.  The library's
// own header comment says what each setting does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace failio {

// The library, built beside the tests; a sanitizer build has none (the
// sanitizers' run-time must come first among the preloaded libraries).
#ifdef BRINDLE_FAILIO_LIBRARY
inline constexpr const char *library = BRINDLE_FAILIO_LIBRARY;
#else
inline constexpr const char *library = nullptr;
#endif

// Why a test that needs the library skips.
inline constexpr const char *no_library = "no preloaded failure library in a sanitizer build";

// What the library does in one run.
struct arming {
  std::string way = "EIO";       // an error name, "short", "SIGKILL" or "pause"
  long fail_at = 0;              // the counted call that fails; 0: only count
  bool persist = false;          // and every counted call after it
  std::string only = "";         // comma-separated function names; "": all
  std::string spare = "";        // comma-separated function names never counted or failed
  std::string fs_type = "";      // the file-system type statfs reports, e.g. "0x6969"; "": real
  std::string plan = "";         // failures by function, FUNCTION:N:WAY,...
  bool trace = false;            // the report lists every counted call
  long pause_ms = 0;             // how long a held call is held; 0: the default
  std::string release = "";      // a file whose existence ends a held call; "": none
  bool fixed_random = false;     // the kernel's random bytes are the same every run
  bool fixed_addresses = false;  // address randomisation off in the child
};

// For a child before its exec: turns address randomisation off, so that
// the program's addresses are the same in every run.
inline void fix_addresses() {
  const int current = personality(0xffffffff);
  if (current < 0 || personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) < 0)
    testkit::child_setup_failed("personality");
  if ((personality(0xffffffff) & ADDR_NO_RANDOMIZE) == 0)
    testkit::child_setup_failed("personality ADDR_NO_RANDOMIZE");
}

// The environment entries that arm the library as `a` asks for a run of
// the built program `program`, reporting into the file `report` ("": no
// report), which the program's user must be able to create.
inline std::vector<std::string> environment(std::string_view program, const arming &a,
                                            const std::string &report) {
  const std::string real = testkit::real_path(testkit::program_path(program));
  // The build tree may lie where the unprivileged user cannot reach.
  const std::string loaded =
      library != nullptr ? testkit::reachable_copy(library, "lib/libbrindle_failio.so", 0755) : "";
  std::vector<std::string> env = {"LD_PRELOAD=" + loaded, "BRINDLE_FAILIO_PROGRAM=" + real,
                                  "BRINDLE_FAILIO_ERROR=" + a.way,
                                  "BRINDLE_FAILIO_FAIL_AT=" + std::to_string(a.fail_at)};
  if (!report.empty()) env.push_back("BRINDLE_FAILIO_REPORT=" + report);
  if (a.persist) env.push_back("BRINDLE_FAILIO_PERSIST=1");
  if (!a.only.empty()) env.push_back("BRINDLE_FAILIO_ONLY=" + a.only);
  if (!a.spare.empty()) env.push_back("BRINDLE_FAILIO_SPARE=" + a.spare);
  if (!a.fs_type.empty()) env.push_back("BRINDLE_FAILIO_FS_TYPE=" + a.fs_type);
  if (!a.plan.empty()) env.push_back("BRINDLE_FAILIO_PLAN=" + a.plan);
  if (a.trace) env.push_back("BRINDLE_FAILIO_TRACE=1");
  if (a.pause_ms > 0) env.push_back("BRINDLE_FAILIO_PAUSE_MS=" + std::to_string(a.pause_ms));
  if (!a.release.empty()) env.push_back("BRINDLE_FAILIO_RELEASE=" + a.release);
  if (a.fixed_random) env.push_back("BRINDLE_FAILIO_FIXED_RANDOM=1");
  return env;
}

// Arms `spec` for a run of `program`: adds those entries to its
// environment and, with fixed_addresses, fix_addresses() after its own
// set-up of the child.
inline void arm(testkit::run_spec &spec, std::string_view program, const arming &a,
                const std::string &report) {
  for (std::string &entry : environment(program, a, report)) spec.env.push_back(std::move(entry));
  if (a.fixed_addresses)
    spec.in_child = [before = spec.in_child] {
      if (before) before();
      fix_addresses();
    };
}

// A directory for reports that the user of any run may write in, removed
// with it.
struct report_place {
  testkit::temp_dir dir;
  report_place() {
    if (chmod(dir.path().c_str(), 0777) != 0)
      throw std::runtime_error("cannot open the report directory to every user");
  }
  std::string file(const std::string &name) const { return dir / name; }
};

// One line of a report: "call N FUNCTION DETAIL from OBJECT+OFFSET" or
// "failed N ...".
struct reported_call {
  long number = 0;       // the call's place among the counted ones
  std::string function;  // e.g. "write"
  std::string detail;    // the name or descriptor it worked on
  std::string from;      // object+offset of the caller
};

struct report {
  long calls = -1;                    // counted calls at exit; -1: the program did not get there
  std::vector<reported_call> traced;  // with trace: every counted call, in order
  std::vector<reported_call> failed;  // every failure given, in order
};

inline report read_report(const std::string &path) {
  report r;
  if (!testkit::exists(path)) return r;
  std::istringstream lines(testkit::read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "calls") {
      words >> r.calls;
      continue;
    }
    if (kind != "call" && kind != "failed") continue;
    reported_call c;
    words >> c.number >> c.function;
    std::string rest;
    std::getline(words, rest);
    const std::size_t from = rest.rfind(" from ");
    if (from != std::string::npos) {
      c.from = rest.substr(from + 6);
      rest.erase(from);
    }
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    c.detail = rest;
    (kind == "call" ? r.traced : r.failed).push_back(c);
  }
  return r;
}

// A run and what the library reported of it.
struct armed_run {
  testkit::run_result result;
  report reported;
};

// Runs the built `program` with `args` under the library armed as `a`,
// and reads the report from the file `report`, which is then removed
// (the library adds to a report it finds, so the next run can use the
// same name).
inline armed_run run_program(std::string_view program, std::vector<std::string> args,
                             testkit::run_spec spec, const arming &a, const std::string &report) {
  arm(spec, program, a, report);
  armed_run run;
  run.result = testkit::run_program(program, std::move(args), std::move(spec));
  run.reported = read_report(report);
  unlink(report.c_str());
  return run;
}

// A run of a built program held by the library at one call (a "pause",
// by way or by plan), so that the test can act meanwhile: either stopped
// there by the test, however long the test takes, or held until the
// arming's release file is made.
class held_run {
 public:
  // Starts the run in the background.
  held_run(std::string_view program, std::vector<std::string> args, testkit::run_spec spec,
           const arming &hold, std::string report)
      : report_(std::move(report)), release_(hold.release) {
    arm(spec, program, hold, report_);
    int pid_pipe[2];
    if (pipe2(pid_pipe, O_CLOEXEC) != 0) return;
    spec.in_child = [write_end = pid_pipe[1], then = spec.in_child] {
      const pid_t self = getpid();
      if (write(write_end, &self, sizeof self) != sizeof self)
        testkit::child_setup_failed("write of the process id");
      if (then) then();
    };
    runner_ = std::thread([this, program = std::string(program), args, spec] {
      result_ = testkit::run_program(program, args, spec);
      done_ = true;
    });
    // A child that could not be set up never writes it.
    pollfd ready = {pid_pipe[0], POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1 ||
        read(pid_pipe[0], &pid_, sizeof pid_) != static_cast<ssize_t>(sizeof pid_))
      pid_ = -1;
    close(pid_pipe[0]);
    close(pid_pipe[1]);
  }
  ~held_run() { finish(); }
  held_run(const held_run &) = delete;
  held_run &operator=(const held_run &) = delete;

  // Waits (a few seconds at most) until the library says the call is
  // held, then stops the process: whether it is stopped there.
  bool stop_when_held() {
    bool held = false;
    for (int i = 0; i < 5000 && pid_ > 0 && !held && !done_; ++i) {
      held = !read_report(report_).failed.empty();
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!held || done_) return false;
    kill(pid_, SIGSTOP);
    stopped_by_test_ = true;
    for (int i = 0; i < 2000 && !stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stopped();
  }
  // Waits (twenty seconds at most) until the library reports a failure
  // given (of `function`, when one is named: a plan may fail other calls
  // before the one it holds), or the run ends: whether the run is still
  // going.
  bool wait_until_held(const std::string &function = "") const {
    auto reported = [&] {
      for (const reported_call &call : read_report(report_).failed)
        if (function.empty() || call.function == function) return true;
      return false;
    };
    for (int i = 0; i < 2000 && !done_; ++i) {
      if (reported()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !done_;
  }
  // Makes the arming's release file, if it names one, and lets a stopped
  // run go on, without waiting for its end.
  void let_go() {
    if (!release_.empty()) testkit::write_file(release_, "");
    if (stopped_by_test_ && !done_) kill(pid_, SIGCONT);
  }
  // Whether the run has ended.
  bool done() const { return done_; }
  // The run's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // Lets the run go on and waits for its end.
  const testkit::run_result &finish() {
    if (!done_ && !release_.empty()) {
      // Not through write_file: this may be the destructor.
      const int fd = open(release_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    if (pid_ > 0 && !done_) kill(pid_, SIGCONT);
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  bool stopped() const {
    std::ifstream stat_file("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat_file)),
                           std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
  }

  std::string report_;
  std::string release_;
  std::thread runner_;
  testkit::run_result result_;
  std::atomic<bool> done_{false};
  pid_t pid_ = -1;
  bool stopped_by_test_ = false;
};

}  // namespace failio
