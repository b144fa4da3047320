// Running a program under the preloaded failure library (tests/failio):
// the environment that arms it for one run, and what its report says
// afterwards.  The library's own header comment says what each setting
// does.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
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

}  // namespace failio
