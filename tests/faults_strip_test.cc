// install -s when strip fails: killed by a signal, exiting with failure,
// missing or not executable.  Each ends the run at once with status 1
// after the copy of that file, and the files named later are not
// installed.  Also how strip is run: by name through the search path,
// with exactly its fixed arguments, never through a shell, on a name no
// other user can redirect, and with no descriptor of install's leaking
// into it but the one that leads to the file; the same for a program named
// to run instead of strip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using faults::install;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

testkit::run_spec with_path(const std::string &path, const std::string &cwd = "") {
  testkit::run_spec spec;
  spec.env = {"PATH=" + path, "LC_ALL=C"};
  spec.cwd = cwd;
  // Whatever the test runner itself inherited stays out of install, so
  // that a descriptor strip is given can only be install's.
  spec.in_child = [] { close_range(3, ~0u, 0); };
  return spec;
}

struct strip_failure {
  const char *name;
  const char *script;  // empty: no strip on the search path
  mode_t mode;
  const char *err;  // before "install: strip failed"
};

void PrintTo(const strip_failure &c, std::ostream *os) {
  *os << c.name;
}

const strip_failure strip_failures[] = {
    {"killed_by_a_signal", "kill -KILL $$\n", 0755, ""},
    {"terminated_by_its_own_signal", "kill -TERM $$\nsleep 5\n", 0755, ""},
    {"exits_with_failure", "exit 3\n", 0755, ""},
    {"missing", "", 0, "install: cannot run strip: No such file or directory\n"},
    {"not_executable", "exit 0\n", 0644, "install: cannot run strip: Permission denied\n"},
};

class StripFails : public testing::TestWithParam<strip_failure> {};


// What a recording strip logged: its arguments, `operand` last (with the
// descriptor's number as N), then the descriptors it has: the standard
// three and the directory it is given, N; and the one ls reads
// /proc/self/fd through, the lowest number free.
void expect_arguments_and_descriptors(const std::string &log, const std::string &operand) {
  const std::size_t at = log.find("/proc/self/fd/");
  ASSERT_NE(at, std::string::npos) << log;
  const int given = std::atoi(log.c_str() + at + 14);
  std::set<int> descriptors = {0, 1, 2, given, given == 3 ? 4 : 3};
  std::string listed;
  for (int fd : descriptors) listed += std::to_string(fd) + "\n";
  EXPECT_EQ(install_test::mark_descriptor_paths(log),
            "--remove-section=.comment\n--remove-section=.note\n" + operand + "\n" + listed);
}

TEST_P(StripFails, EndsTheRunAfterThatCopy) {
  const strip_failure &c = GetParam();
  temp_dir dir;
  std::string bin = dir / "bin";
  if (*c.script != '\0')
    install_test::stand_in_strip(bin, c.script, c.mode);
  else
    testkit::make_dir(bin);
  write_file(dir / "first", "first program\n");
  write_file(dir / "second", "second program\n");
  testkit::make_dir(dir / "into");

  auto r =
      install({"-s", "-m", "755", dir / "first", dir / "second", dir / "into"}, with_path(bin));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(c.err) + diagnostic("strip failed"));
  // The run stopped there, and the file being made went with it.
  EXPECT_EQ(install_test::entries(dir / "into"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir / "first"), "first program\n");
  EXPECT_EQ(read_file(dir / "second"), "second program\n");
}

INSTANTIATE_TEST_SUITE_P(Install, StripFails, testing::ValuesIn(strip_failures),
                         testkit::case_name<strip_failure>);

// The fake strip writes each argument on a line of its own, then hands
// over to a listing of the descriptors it was given: after the exec only
// those inherited remain, besides the one the listing reads with.
const char *const recording_strip =
    "log=\"$(dirname \"$0\")/../strip.log\"\n"
    "for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> \"$log\"; done\n"
    "exec ls /proc/self/fd >> \"$log\"\n";

TEST(StripIsRun, WithItsFixedArgumentsAndNamesTakenLiterally) {
  // strip works on the file under the destination's last name, in a
  // directory of install's own that it reaches through the descriptor it
  // inherits: the one descriptor of install's it is given.  The path
  // begins with '/', so no name is taken for an option.
  struct name_case {
    const char *destination;  // relative to the working directory
    const char *operand;      // what strip must receive
  };
  const name_case names[] = {
      {"plain", "/proc/self/fd/N/plain"},
      {"-dash", "/proc/self/fd/N/-dash"},
      {"--remove-section=.text", "/proc/self/fd/N/--remove-section=.text"},
      {"a b;touch pwned $(touch pwned2) `touch pwned3`",
       "/proc/self/fd/N/a b;touch pwned $(touch pwned2) `touch pwned3`"},
      {"sub/-not-first", "/proc/self/fd/N/-not-first"},
      {"-sub/x", "/proc/self/fd/N/x"},
      {"--remove-section=.data/x", "/proc/self/fd/N/x"},
      {"a b;touch pwned $(touch pwned2)/x", "/proc/self/fd/N/x"},
  };
  for (const name_case &n : names) {
    SCOPED_TRACE(n.destination);
    temp_dir dir;
    const std::string bin = dir / "bin";
    install_test::stand_in_strip(bin, recording_strip);
    testkit::make_dir(dir / "work");
    for (const char *sub : {"sub", "-sub", "--remove-section=.data", "a b;touch pwned $(touch pwned2)"})
      testkit::make_dir(dir / "work" + std::string("/") + sub);
    write_file(dir / "src", "program\n");
    auto r = install({"-s", dir / "src", "--", n.destination},
                     with_path(bin + ":/usr/bin:/bin", dir / "work"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_arguments_and_descriptors(read_file(dir / "strip.log"), n.operand);
    EXPECT_EQ(read_file(dir / "work" + std::string("/") + n.destination), "program\n");
    EXPECT_FALSE(exists(dir / "work/pwned"));
    EXPECT_FALSE(exists(dir / "work/pwned2"));
    EXPECT_FALSE(exists(dir / "work/pwned3"));
  }
}

TEST(StripIsRun, ForRealOnARealProgram) {
  temp_dir dir;
  const std::string program = testkit::program_path("test");
  auto r = install({"-s", program, dir / "stripped"}, with_path("/usr/bin:/bin"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::mode_of(dir / "stripped"), 0755u);
  EXPECT_LT(testkit::stat_of(dir / "stripped").st_size, testkit::stat_of(program).st_size);
  // Still the same program.
  testkit::run_spec spec;
  spec.argv = {"stripped", "abc", "=", "abc"};
  EXPECT_EQ(testkit::run(dir / "stripped", spec).status, 0);
  spec.argv = {"stripped", "abc", "=", "abd"};
  EXPECT_EQ(testkit::run(dir / "stripped", spec).status, 1);
}

TEST(StripProgramIsRun, WithTheArgumentsAndDescriptorsOfStripAndItsNameTakenLiterally) {
  // A program named for strip is run the same way: its name is never read
  // by a shell, found through PATH without a slash, taken from the working
  // directory with one.
  const std::string name = "a b;touch pwned $(touch pwned2) `touch pwned3`";
  struct Case {
    std::string program;
    bool by_variable;
  };
  const Case cases[] = {
      {name, false},
      {name, true},
      {"../bin/" + name, false},
      {"../bin/" + name, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + (c.by_variable ? " in STRIPBIN" : ""));
    temp_dir dir;
    testkit::make_dir(dir / "bin");
    write_file(dir / "bin" + ("/" + name), std::string("#!/bin/sh\n") + recording_strip, 0755);
    testkit::make_dir(dir / "work");
    write_file(dir / "src", "program\n");
    testkit::run_spec spec = with_path(dir / "bin:/usr/bin:/bin", dir / "work");
    std::vector<std::string> args = {"-s", dir / "src", "dest"};
    if (c.by_variable)
      spec.env.push_back("STRIPBIN=" + c.program);
    else
      args.insert(args.begin() + 1, "--strip-program=" + c.program);
    auto r = install(args, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_arguments_and_descriptors(read_file(dir / "strip.log"), "/proc/self/fd/N/dest");
    EXPECT_EQ(read_file(dir / "work/dest"), "program\n");
    for (const char *made : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(exists(dir / "work" + ("/" + std::string(made))));
      EXPECT_FALSE(exists(dir / made));
    }
  }
}

}  // namespace
