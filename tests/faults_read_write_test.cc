// install meeting real input and output failures: sources whose reads fail
// (the kernel's own files that refuse to be read), and a standard output
// that cannot be written at exit.
#include <gtest/gtest.h>

#include <string>

#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using faults::install;
using testkit::q;
using testkit::exists;
using testkit::mode_of;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

struct read_failure {
  const char *source;
  const char *system_error;
  bool opens_for_everybody;  // false: only root may open it for reading
};

// Reading a process's own memory at offset 0 meets the unmapped first page;
// the reference-clearing file has no read operation at all, and its mode
// (0200) lets only root open it for reading.
const read_failure read_failures[] = {
    {"/proc/self/mem", "Input/output error", true},
    {"/proc/self/clear_refs", "Invalid argument", false},
};

TEST(ReadErrors, AreReportedAndTheDestinationNotPresentedAsInstalled) {
  // As whoever runs the test, and as the unprivileged user when that is root.
  for (bool unprivileged : {false, true}) {
    if (unprivileged && !testkit::running_as_root()) continue;
    const bool privileged = testkit::running_as_root() && !unprivileged;
    for (const read_failure &f : read_failures) {
      SCOPED_TRACE(std::string(f.source) + (unprivileged ? " as the unprivileged user" : ""));
      temp_dir dir;
      if (unprivileged) testkit::give_to_unprivileged(dir.path());
      testkit::run_spec spec;
      spec.unprivileged = unprivileged;
      auto r = install({"-m", "755", f.source, dir / "dst"}, spec);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, privileged || f.opens_for_everybody
                           ? diagnostic("reading " + q(f.source) + ": " + f.system_error)
                           : diagnostic("cannot open " + q(f.source) +
                                        " for reading: Permission denied"));
      faults::expect_not_presented_as_installed(dir / "dst");
    }
  }
}

TEST(ReadErrors, PutTheBackupBackAndLetTheOtherOperandsGoOn) {
  temp_dir dir;
  testkit::make_dir(dir / "into");
  write_file(dir / "into/mem", "the old mem", 0644);
  write_file(dir / "good", "good data");
  auto r = install({"-b", "/proc/self/mem", dir / "good", dir / "into"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("reading " + q("/proc/self/mem") + ": Input/output error"));
  EXPECT_EQ(read_file(dir / "into/mem"), "the old mem");
  EXPECT_EQ(mode_of(dir / "into/mem"), 0644u);
  EXPECT_FALSE(exists(dir / "into/mem~"));
  EXPECT_EQ(read_file(dir / "into/good"), "good data");
  EXPECT_EQ(mode_of(dir / "into/good"), 0755u);
}

TEST(WriteErrorAtExit, VersionOnAFullDevice) {
  testkit::run_spec spec;
  spec.out = testkit::output_mode::dev_full;
  auto r = install({"--version"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("write error: No space left on device"));
}

TEST(WriteErrorAtExit, VerboseInstallStillInstallsButFails) {
  struct output_case {
    testkit::output_mode out;
    const char *message;
  };
  for (const output_case &c :
       {output_case{testkit::output_mode::dev_full, "write error: No space left on device"},
        output_case{testkit::output_mode::closed, "write error: Bad file descriptor"}}) {
    temp_dir dir;
    write_file(dir / "src", "data\n");
    testkit::run_spec spec;
    spec.out = c.out;
    auto r = install({"-v", "-m", "640", dir / "src", dir / "dst"}, spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, diagnostic(c.message));
    // The file is in place: only the report of it was lost.
    EXPECT_EQ(read_file(dir / "dst"), "data\n");
    EXPECT_EQ(mode_of(dir / "dst"), 0640u);
  }
}

TEST(WriteErrorAtExit, TestAnswersByItsExpressionWhateverItsOutput) {
  for (auto out : {testkit::output_mode::dev_full, testkit::output_mode::closed}) {
    testkit::run_spec spec;
    spec.out = out;
    EXPECT_EQ(testkit::run_program("test", {"a", "=", "a"}, spec).status, 0);
    EXPECT_EQ(testkit::run_program("test", {"a", "=", "b"}, spec).status, 1);
    auto syntax = testkit::run_program("test", {"a", "-eq"}, spec);
    EXPECT_EQ(syntax.status, 2);
  }
}

}  // namespace
