// Running a program under the preloaded failure library (tests/failio)
// with failures planned by function, for tests that need one chosen call
// to fail or to be held, outside the walks over every call.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace failure_shim {

#ifdef BRINDLE_FAILIO_LIBRARY
inline constexpr const char *library = BRINDLE_FAILIO_LIBRARY;
#else
inline constexpr const char *library = nullptr;
#endif

// Why a test that needs the library skips.
inline constexpr const char *unavailable = "no preloaded failure library in a sanitizer build";

struct request {
  // FUNCTION:N:WAY,... (see the library's header comment).
  std::string plan;
  // Receives the library's report; "" for none.
  std::string report;
  // The report lists every call too.
  bool trace = false;
  // A held call ("pause") ends when this file exists, or after hold_ms.
  std::string release;
  long hold_ms = 20000;
  // The kernel's random bytes are the same in every run.
  bool fixed_random = false;
};

// The environment entries that load the library into the built `program`
// (run through testkit::program_path) as `what` asks.
inline std::vector<std::string> environment(const std::string &program, const request &what) {
  const std::string path = testkit::program_path(program);
  char resolved[PATH_MAX];
  const std::string real = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  // Where the unprivileged user can load it too.
  const std::string loaded =
      library != nullptr ? testkit::reachable_copy(library, "lib/libbrindle_failio.so", 0755) : "";
  std::vector<std::string> env = {"LD_PRELOAD=" + loaded,
                                  "BRINDLE_FAILIO_PROGRAM=" + real,
                                  "BRINDLE_FAILIO_PLAN=" + what.plan,
                                  "BRINDLE_FAILIO_PAUSE_MS=" + std::to_string(what.hold_ms)};
  if (!what.report.empty()) env.push_back("BRINDLE_FAILIO_REPORT=" + what.report);
  if (what.trace) env.push_back("BRINDLE_FAILIO_TRACE=1");
  if (!what.release.empty()) env.push_back("BRINDLE_FAILIO_RELEASE=" + what.release);
  if (what.fixed_random) env.push_back("BRINDLE_FAILIO_FIXED_RANDOM=1");
  return env;
}

// `env` with those entries added.
inline std::vector<std::string> with_shim(std::vector<std::string> env, const std::string &program,
                                          const request &what) {
  for (std::string &entry : environment(program, what)) env.push_back(std::move(entry));
  return env;
}

}  // namespace failure_shim
