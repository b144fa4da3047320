#include "install/strip_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::stand_in_strip;
using install_test::write_script;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// One call of run_strip, made in a child process of its own: a failing
// strip ends the process.
struct strip_call {
  std::string directory = {};     // where the file is
  const char *name = "prog";      // the file's name there
  const char *program = nullptr;  // the program named to run instead of strip
  std::string path = {};          // PATH of the call
  std::string cwd = {};           // working directory of the call ("": the test's)
  bool unprivileged = false;
  std::function<void()> before = {};  // in the child, just before the call
};

// The child ends as run_strip makes it end; when the call returns, it
// reports the number of the directory's descriptor, and whether that
// descriptor still closes on exec: "3 closed on exec".
testkit::reported_result call_run_strip(const strip_call &call) {
  testkit::child_spec spec;
  spec.unprivileged = call.unprivileged;
  spec.cwd = call.cwd;
  return testkit::run_reporting_child(
      [&]() -> std::string {
        // An end by exit() leaves at once with its status, without the
        // at-exit work of the test binary (a sanitizer's leak check would
        // need a thread, or /proc, that some calls here take away).
        on_exit([](int status, void *) { _exit(status); }, nullptr);
        // A call that waits for ever ends, and fails the test.
        alarm(30);
        // Whatever the test runner inherited stays out of strip, so that a
        // descriptor strip is given can only be the one it is meant to have.
        for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        setenv("PATH", call.path.c_str(), 1);
        const int directory = open(call.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) return "cannot open the directory";
        if (call.before) call.before();
        run_strip(directory, call.name, call.program);
        const bool closes = (fcntl(directory, F_GETFD) & FD_CLOEXEC) != 0;
        return std::to_string(directory) + (closes ? " closed on exec" : " inherited");
      },
      spec);
}

// The script of a stand-in that appends to `log` the name it was started
// by and its arguments, "<$0>[$1][$2]...", then runs `then` (shell code).
std::string recording(const std::string &log, const std::string &then = "") {
  return "{ printf '<%s>' \"$0\"; for a; do printf '[%s]' \"$a\"; done; echo; } >> '" + log +
         "'\n" + then;
}

// What recording() logs of a program started as `ran` on `operand`.
std::string recorded(const std::string &ran, const std::string &operand) {
  return "<" + ran + ">[--remove-section=.comment][--remove-section=.note][" + operand + "]\n";
}

// The descriptor number a report of call_run_strip starts with.
std::string descriptor_in(const std::string &report) {
  return report.substr(0, report.find(' '));
}

// strip gets its two fixed options and the file through the descriptor of
// its directory, a path that begins with '/', so that no name is taken
// for an option, and no shell reads it; that descriptor is the one of the
// process's it inherits, and only the child gives it up for the exec.
TEST(RunStrip, GivesStripItsOptionsAndTheFileThroughTheDescriptorAlone) {
  for (const char *name : {"prog", "-x", "--help", "--remove-section=.text",
                           "a b;touch pwned $(touch pwned2) `touch pwned3`"}) {
    SCOPED_TRACE(name);
    temp_dir dir;
    testkit::make_dir(dir / "files");
    write_file(dir / "files/" + name, "program\n");
    stand_in_strip(dir / "bin", recording(dir / "log",
                                          "echo stripped >> \"$3\"\n"
                                          "exec ls /proc/self/fd > '" +
                                              dir / "descriptors" + "'\n"));
    const testkit::reported_result r = call_run_strip({.directory = dir / "files",
                                                       .name = name,
                                                       .path = dir / "bin:/usr/bin:/bin",
                                                       .cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string fd = descriptor_in(r.report);
    EXPECT_EQ(r.report, fd + " closed on exec");
    EXPECT_EQ(read_file(dir / "log"),
              recorded(dir / "bin/strip", "/proc/self/fd/" + fd + "/" + name));
    EXPECT_EQ(read_file(dir / "files/" + name), "program\nstripped\n");
    // The standard three, the directory's, and the one ls reads with, the
    // lowest number free.
    std::set<int> listed;
    std::istringstream descriptors(read_file(dir / "descriptors"));
    for (int given; descriptors >> given;) listed.insert(given);
    EXPECT_EQ(listed, (std::set<int>{0, 1, 2, std::stoi(fd), fd == "3" ? 4 : 3}));
    for (const char *made : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(exists(dir / made)) << made;
      EXPECT_FALSE(exists(dir / "files/" + made)) << made;
    }
  }
}

// A program named for strip is started under the name given: found
// through PATH without a slash, from the working directory with one.
TEST(RunStrip, RunsANamedProgramUnderItsNameFoundAsNamed) {
  temp_dir dir;
  testkit::make_dir(dir / "files");
  testkit::make_dir(dir / "cwd");
  testkit::make_dir(dir / "cwd/tools");
  testkit::make_dir(dir / "path");
  const std::string log = dir / "log";
  for (const std::string program :
       {"cwd/cross-strip", "cwd/tools/cross-strip", "path/cross-strip", "path/strip"})
    write_script(dir / program, recording(log));
  struct Case {
    const char *program;  // null: strip
    std::string ran;      // $0 of the program that ran
  };
  const Case cases[] = {
      {nullptr, dir / "path/strip"},
      {"cross-strip", dir / "path/cross-strip"},
      {"./cross-strip", "./cross-strip"},
      {"tools/cross-strip", "tools/cross-strip"},
      {"../cwd/tools/cross-strip", "../cwd/tools/cross-strip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program != nullptr ? c.program : "strip");
    unlink(log.c_str());
    write_file(dir / "files/prog", "program\n");
    const testkit::reported_result r = call_run_strip({.directory = dir / "files",
                                                       .program = c.program,
                                                       .path = dir / "path",
                                                       .cwd = dir / "cwd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(log),
              recorded(c.ran, "/proc/self/fd/" + descriptor_in(r.report) + "/prog"));
  }
  // The absolute name of one.
  unlink(log.c_str());
  const std::string absolute = dir / "cwd/tools/cross-strip";
  const testkit::reported_result r = call_run_strip(
      {.directory = dir / "files", .program = absolute.c_str(), .path = dir / "path"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(log),
            recorded(absolute, "/proc/self/fd/" + descriptor_in(r.report) + "/prog"));
}

// The program is started under the name given, which only a program that
// is not a script can see: strip as "strip", another as the user named it.
TEST(RunStrip, StartsTheProgramUnderTheNameGiven) {
  if (testkit::find_command("cc").empty()) GTEST_SKIP() << "no C compiler";
  temp_dir dir;
  testkit::make_dir(dir / "files");
  testkit::make_dir(dir / "cwd");
  testkit::make_dir(dir / "path");
  write_file(dir / "record.c",
             "#include <stdio.h>\n"
             "#include <stdlib.h>\n"
             "int main(int argc, char **argv) {\n"
             "  FILE *log = fopen(getenv(\"RECORD\"), \"a\");\n"
             "  if (log == NULL) return 1;\n"
             "  for (int i = 0; i < argc; ++i) fprintf(log, \"[%s]\", argv[i]);\n"
             "  fputc('\\n', log);\n"
             "  return fclose(log) != 0;\n"
             "}\n");
  const std::string command = "cc -o '" + dir / "path/strip" + "' '" + dir / "record.c" + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char *copy : {"path/cross-strip", "cwd/cross-strip"})
    write_file(dir / copy, read_file(dir / "path/strip"), 0755);
  const std::string log = dir / "log";
  for (const char *program : {static_cast<const char *>(nullptr), "cross-strip", "./cross-strip"}) {
    SCOPED_TRACE(program != nullptr ? program : "strip");
    unlink(log.c_str());
    write_file(dir / "files/prog", "program\n");
    const testkit::reported_result r =
        call_run_strip({.directory = dir / "files",
                        .program = program,
                        .path = dir / "path",
                        .cwd = dir / "cwd",
                        .before = [log] { setenv("RECORD", log.c_str(), 1); }});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(log), "[" + std::string(program != nullptr ? program : "strip") +
                                  "][--remove-section=.comment][--remove-section=.note]"
                                  "[/proc/self/fd/" +
                                  descriptor_in(r.report) + "/prog]\n");
  }
}

// Every way strip can fail ends the process with status 1: "strip
// failed", after the child's own word on why it could not run it.
TEST(RunStrip, EndsTheRunWhenStripFails) {
  struct Case {
    const char *name;
    const char *script;  // the stand-in strip; null: none on PATH
    mode_t mode;
    const char *program;
    std::string err;
    bool unprivileged = false;
  };
  const std::string failed = "install: strip failed\n";
  const Case cases[] = {
      {"exits with failure", "exit 3\n", 0755, nullptr, failed},
      {"exits with 255", "exit 255\n", 0755, nullptr, failed},
      {"killed by a signal", "kill -KILL $$\n", 0755, nullptr, failed},
      {"ended by its own signal", "kill -TERM $$\nsleep 5\n", 0755, nullptr, failed},
      {"missing", nullptr, 0, nullptr,
       "install: cannot run strip: No such file or directory\n" + failed},
      {"not executable", "exit 0\n", 0644, nullptr,
       "install: cannot run strip: Permission denied\n" + failed},
      {"not executable by the user", "exit 0\n", 0700, nullptr,
       "install: cannot run strip: Permission denied\n" + failed, true},
      {"a named program missing", nullptr, 0, "no-such-strip",
       "install: cannot run `no-such-strip': No such file or directory\n" + failed},
      {"a named program with a name to quote", nullptr, 0, "it's\nhere",
       "install: cannot run `it\\'s\\nhere': No such file or directory\n" + failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !testkit::running_as_root()) continue;
    temp_dir dir;
    testkit::make_dir(dir / "files");
    write_file(dir / "files/prog", "program\n");
    testkit::make_dir(dir / "bin");
    if (c.script != nullptr) stand_in_strip(dir / "bin", c.script, c.mode);
    const testkit::reported_result r = call_run_strip({.directory = dir / "files",
                                                       .program = c.program,
                                                       .path = dir / "bin",
                                                       .unprivileged = c.unprivileged});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report, "") << "the call returned";
  }
}

// The child that cannot run strip leaves with _exit: the process's exit
// work (install's closing of standard output) is done once, by the process
// itself, not once more by the child.  Output buffered before the call is
// written once too, not once more from the child's copy of the buffer.
TEST(RunStrip, TheChildLeavesTheProcesssOutputAndExitWorkToIt) {
  temp_dir dir;
  testkit::make_dir(dir / "files");
  write_file(dir / "files/prog", "program\n");
  testkit::make_dir(dir / "bin");
  const testkit::reported_result r =
      call_run_strip({.directory = dir / "files", .path = dir / "bin", .before = [] {
                        std::atexit([] {
                          if (write(1, "exit work\n", 10) != 10) _exit(99);
                        });
                        std::fputs("announced\n", stdout);
                      }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run strip: No such file or directory\n"
            "install: strip failed\n");
  EXPECT_EQ(r.out, "announced\nexit work\n");
}

// A SIGCHLD ignored by whoever started the process (inherited through
// exec) would make the system reap strip itself, and its exit status would
// be lost: strip's outcome is still learnt.
TEST(RunStrip, LearnsTheOutcomeWhenChildSignalsAreIgnored) {
  for (const char *then : {"exit 0\n", "exit 3\n"}) {
    SCOPED_TRACE(then);
    temp_dir dir;
    testkit::make_dir(dir / "files");
    write_file(dir / "files/prog", "program\n");
    stand_in_strip(dir / "bin", then);
    const testkit::reported_result r =
        call_run_strip({.directory = dir / "files", .path = dir / "bin", .before = [] {
                          signal(SIGCHLD, SIG_IGN);
                        }});
    if (std::string(then) == "exit 0\n") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: strip failed\n");
    }
  }
}

// A signal caught while strip runs interrupts the wait; the wait goes on
// until strip has ended.
TEST(RunStrip, WaitsForStripThroughSignalsCaughtMeanwhile) {
  temp_dir dir;
  testkit::make_dir(dir / "files");
  write_file(dir / "files/prog", "program\n");
  stand_in_strip(dir / "bin", "sleep 0.3\necho stripped >> \"$3\"\n");
  const testkit::reported_result r =
      call_run_strip({.directory = dir / "files", .path = dir / "bin:/usr/bin:/bin", .before = [] {
                        struct sigaction caught {};
                        caught.sa_handler = [](int) {};
                        sigemptyset(&caught.sa_mask);
                        caught.sa_flags = 0;  // no restart: the wait is interrupted
                        sigaction(SIGALRM, &caught, nullptr);
                        const itimerval every_10ms = {{0, 10000}, {0, 10000}};
                        setitimer(ITIMER_REAL, &every_10ms, nullptr);
                      }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "files/prog"), "program\nstripped\n");
}

// No child process to run strip in ends the run.  Root is not held to the
// process limit, so this needs the unprivileged user.
TEST(RunStrip, NoChildProcessEndsTheRun) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "files");
  write_file(dir / "files/prog", "program\n");
  stand_in_strip(dir / "bin", "echo stripped >> \"$3\"\n");
  const testkit::reported_result r = call_run_strip(
      {.directory = dir / "files", .path = dir / "bin", .unprivileged = true, .before = [] {
         const rlimit none = {0, 0};
         if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(98);
       }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: fork system call failed: Resource temporarily unavailable\n");
  EXPECT_EQ(read_file(dir / "files/prog"), "program\n");
}

// Takes /proc away from this process alone; false when it cannot.
bool without_proc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0;
}

// Where /proc is missing, strip runs in the file's directory on ./NAME,
// which no name turns into an option either; a program named with a slash
// still leads from the working directory the process had, and one without
// is still found through PATH.
TEST(RunStrip, WithoutProcRunsInTheDirectoryOnDotSlashName) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "taking /proc away needs root";
  temp_dir dir;
  testkit::make_dir(dir / "files");
  testkit::make_dir(dir / "cwd");
  testkit::make_dir(dir / "cwd/tools");
  const std::string log = dir / "log";
  const std::string then = "pwd -P >> '" + log + "'\necho stripped >> \"$3\"\n";
  stand_in_strip(dir / "bin", recording(log, then));
  write_script(dir / "bin/found", recording(log, then));
  write_script(dir / "cwd/tools/cross-strip", recording(log, then));
  const std::string files = testkit::real_path(dir / "files");
  struct Case {
    const char *name;
    const char *program;
    std::string ran;
  };
  const Case cases[] = {
      {"prog", nullptr, dir / "bin/strip"},
      {"-x", nullptr, dir / "bin/strip"},
      {"--help", "found", dir / "bin/found"},
      {"prog", "tools/cross-strip", testkit::real_path(dir / "cwd") + "/tools/cross-strip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.program != nullptr ? c.program : "strip"));
    unlink(log.c_str());
    write_file(dir / "files/" + c.name, "program\n");
    const testkit::reported_result r = call_run_strip({.directory = dir / "files",
                                                       .name = c.name,
                                                       .program = c.program,
                                                       .path = dir / "bin",
                                                       .cwd = dir / "cwd",
                                                       .before = [] {
                                                         if (!without_proc()) _exit(97);
                                                       }});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(log), recorded(c.ran, "./" + std::string(c.name)) + files + "\n");
    EXPECT_EQ(read_file(dir / "files/" + c.name), "program\nstripped\n");
  }

  // A working directory that is gone cannot lead anywhere.
  testkit::make_dir(dir / "gone");
  write_file(dir / "files/prog", "program\n");
  const std::string gone = dir / "gone";
  const testkit::reported_result r =
      call_run_strip({.directory = dir / "files",
                      .program = "tools/cross-strip",
                      .path = dir / "bin",
                      .before = [gone] {
                        if (!without_proc() || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
                          _exit(97);
                      }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run `tools/cross-strip': No such file or directory\n"
            "install: strip failed\n");
  EXPECT_EQ(read_file(dir / "files/prog"), "program\n");
}

}  // namespace
