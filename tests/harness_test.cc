// The harness itself: a child whose set-up fails must fail the test with
// the call that failed and its error, however the test reads the outcome;
// a child that starts must not; and the programs it runs must be copies
// of the build's own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"

namespace {

using testkit::run_result;
using testkit::run_spec;

// A run whose set-up fails, and what its report must say.
struct setup_case {
  const char *name;
  std::function<void(const testkit::temp_dir &, run_spec &, std::string &path)> prepare;
  std::function<std::string(const testkit::temp_dir &)> report;
};

TEST(ChildSetup, FailureNamesTheCallAndItsError) {
  const setup_case cases[] = {
      {"missing working directory",
       [](const testkit::temp_dir &dir, run_spec &spec, std::string &) {
         spec.cwd = dir / "missing";
       },
       [](const testkit::temp_dir &dir) {
         return "chdir " + dir / "missing" + ": No such file or directory\n";
       }},
      {"missing program",
       [](const testkit::temp_dir &dir, run_spec &, std::string &path) { path = dir / "missing"; },
       [](const testkit::temp_dir &dir) {
         return "execve " + dir / "missing" + ": No such file or directory\n";
       }},
      {"failing step of the test's own",
       [](const testkit::temp_dir &, run_spec &spec, std::string &) {
         spec.in_child = [] {
           errno = EPERM;
           testkit::child_setup_failed("setrlimit RLIMIT_NPROC");
         };
       },
       [](const testkit::temp_dir &) {
         return std::string("setrlimit RLIMIT_NPROC: Operation not permitted\n");
       }},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir dir;
    run_spec spec;
    spec.argv = {"test", "x"};
    std::string path = testkit::program_path("test");
    c.prepare(dir, spec, path);
    const std::string report = c.report(dir);
    run_result r;
    EXPECT_NONFATAL_FAILURE(r = testkit::run(path, spec),
                            "the child could not be set up: " + report);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.setup_failure, report);
    // Also where the child's own diagnostics go, for tests that show them.
    EXPECT_EQ(r.err, "harness: " + report);
  }
}

TEST(ChildSetup, StartedProgramReportsNothing) {
  run_spec spec;
  spec.argv = {"test", "x"};
  run_result r = testkit::run(testkit::program_path("test"), spec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.setup_failure, "");
}

TEST(ChildSetup, FailureInACodeChildIsReportedToo) {
  testkit::temp_dir dir;
  testkit::child_spec spec;
  spec.cwd = dir / "missing";
  bool ran = false;
  testkit::child_result r;
  EXPECT_NONFATAL_FAILURE(r = testkit::run_in_child(
                              [&] {
                                ran = true;
                                return 0;
                              },
                              spec),
                          "chdir " + dir / "missing" + ": No such file or directory");
  EXPECT_EQ(r.status, 125);
  EXPECT_FALSE(ran);
  // A body that returns 125 itself is not a set-up failure.
  r = testkit::run_in_child([] { return 125; });
  EXPECT_EQ(r.status, 125);
}

TEST(ReachablePrograms, AreCopiesOfTheBuildsOwnThatTheUnprivilegedUserCanRun) {
  for (const char *program : {"test", "install"}) {
    SCOPED_TRACE(program);
    const std::string copy = testkit::program_path(program);
    EXPECT_EQ(testkit::read_file(copy),
              testkit::read_file(std::string(BRINDLE_BIN_DIR) + "/" + program));
    EXPECT_EQ(testkit::mode_of(copy), 0755u);
  }
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to the unprivileged user";
  run_spec spec;
  spec.unprivileged = true;
  spec.argv = {"test", "x"};
  EXPECT_EQ(testkit::run(testkit::program_path("test"), spec).status, 0);
}

}  // namespace
