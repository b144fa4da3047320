// Running a program under the preloaded failure library (tests/failio):
// the environment that arms it for one run, and what its report says
// afterwards.  The library's own header comment says what each setting
// does.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

inline constexpr const char *no_library = "no preloaded failure library in a sanitizer build";

// What the library does in one run.
struct arming {
  std::string way = "EIO";  // an error name, "short", "SIGKILL" or "pause"
  long fail_at = 0;         // the counted call that fails; 0: only count
  std::string only;         // comma-separated function names; "": all
  long pause_ms = 0;        // how long "pause" holds its call; 0: the default
  bool trace = false;       // the report lists every counted call
  bool fixed_random = false;  // the kernel's random bytes are the same every run
};

// Adds to `spec` the environment that arms the library for a run of the
// built program `program`, reporting into the file `report` (which the
// program's user must be able to create).
inline void arm(testkit::run_spec &spec, std::string_view program, const arming &a,
                const std::string &report) {
  char resolved[PATH_MAX];
  const std::string path = testkit::program_path(program);
  const std::string real = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  spec.env.push_back(std::string("LD_PRELOAD=") + library);
  spec.env.push_back("BRINDLE_FAILIO_PROGRAM=" + real);
  spec.env.push_back("BRINDLE_FAILIO_REPORT=" + report);
  spec.env.push_back("BRINDLE_FAILIO_ERROR=" + a.way);
  spec.env.push_back("BRINDLE_FAILIO_FAIL_AT=" + std::to_string(a.fail_at));
  if (!a.only.empty()) spec.env.push_back("BRINDLE_FAILIO_ONLY=" + a.only);
  if (a.pause_ms > 0) spec.env.push_back("BRINDLE_FAILIO_PAUSE_MS=" + std::to_string(a.pause_ms));
  if (a.trace) spec.env.push_back("BRINDLE_FAILIO_TRACE=1");
  if (a.fixed_random) spec.env.push_back("BRINDLE_FAILIO_FIXED_RANDOM=1");
}

// One line of a report: "call N FUNCTION DETAIL from OBJECT+OFFSET" or
// "failed N ...".
struct reported_call {
  long number = 0;
  std::string function;
  std::string detail;
};

struct report {
  long calls = -1;  // counted calls at exit; -1: the program did not get there
  std::vector<reported_call> traced;
  std::vector<reported_call> failed;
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
    if (from != std::string::npos) rest.erase(from);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    c.detail = rest;
    (kind == "call" ? r.traced : r.failed).push_back(c);
  }
  return r;
}

// A run of a built program held by the library at one call ("pause") and
// stopped there by the test, so that the test can do whatever it likes in
// between, however long that takes, before the run goes on.
class held_run {
 public:
  // Starts the run in the background; `hold` must be a "pause".
  held_run(std::string_view program, std::vector<std::string> args, testkit::run_spec spec,
           const arming &hold, std::string report)
      : report_(std::move(report)) {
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
    for (int i = 0; i < 2000 && !stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stopped();
  }
  // Whether the run has ended.
  bool done() const { return done_; }
  // Lets the run go on and waits for its end.
  const testkit::run_result &finish() {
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
  std::thread runner_;
  testkit::run_result result_;
  std::atomic<bool> done_{false};
  pid_t pid_ = -1;
};

}  // namespace failio
