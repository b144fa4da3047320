// Running out of memory at every allocation a run makes.  A preloaded
// allocator (tests/failalloc) first counts the allocations of a
// representative run of each program, then the run is repeated once for
// every N up to that count with the Nth allocation failing, and once more
// with every allocation from the Nth on failing.  Each such run must end
// with "memory exhausted" and the program's failure status, or, where the
// failure fell somewhere that may absorb it (the C library's locale and
// stream set-up), exactly as the undisturbed run did.  It must never crash
// or hang, and a failed install never leaves a wrong file presented as a
// success.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"

namespace {

using testkit::run_result;
using testkit::temp_dir;

#ifdef BRINDLE_FAILALLOC_LIBRARY
constexpr const char *shim = BRINDLE_FAILALLOC_LIBRARY;
#else
constexpr const char *shim = nullptr;
#endif

struct alloc_case {
  const char *name;
  const char *program;  // "test" or "install"
  // Builds the fixture in a fresh directory and returns the arguments.
  std::function<std::vector<std::string>(const temp_dir &)> prepare;
  // Checks what a run left on disk; `succeeded` is false after a run that
  // ended with "memory exhausted".
  std::function<void(const temp_dir &, bool succeeded)> check_files = nullptr;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  // A known defect of the C library that crashes it when one of its own
  // allocations fails; such a crash is counted, not failed, when the
  // allocation made to fail was the C library's.
  const char *c_library_defect = nullptr;
};

void PrintTo(const alloc_case &c, std::ostream *os) {
  *os << c.name;
}

struct walk_totals {
  long allocations = 0;
  long exhausted = 0;
  long absorbed = 0;
  long library_crashes = 0;
  long not_reached = 0;
};

struct shim_run {
  run_result result;
  long calls = -1;        // allocations the run made, -1 when it did not report them
  std::string failed_in;  // the object whose allocation was made to fail, "" when none was
};

// Runs the case once with the given failure point (0: none).
shim_run run_case(const alloc_case &c, const temp_dir &dir, long fail_at, bool persist) {
  std::vector<std::string> args = c.prepare(dir);
  std::string report = dir / "allocation-report";
  testkit::run_spec spec;
  spec.env = c.env;
  spec.env.push_back(std::string("LD_PRELOAD=") + shim);
  spec.env.push_back("BRINDLE_FAILALLOC_PROGRAM=" +
                     testkit::real_path(testkit::program_path(c.program)));
  spec.env.push_back("BRINDLE_FAILALLOC_REPORT=" + report);
  spec.env.push_back("BRINDLE_FAILALLOC_FAIL_AT=" + std::to_string(fail_at));
  spec.env.push_back(std::string("BRINDLE_FAILALLOC_PERSIST=") + (persist ? "1" : "0"));
  spec.timeout_seconds = 20;
  spec.cwd = dir.path();
  shim_run run;
  run.result = testkit::run_program(c.program, args, spec);
  if (testkit::exists(report)) {
    std::string text = testkit::read_file(report);
    std::size_t failed = text.find("failed ");
    if (failed != std::string::npos) {
      std::size_t end = text.find('\n', failed);
      std::size_t object = text.find(' ', failed + 7);
      run.failed_in = object < end ? text.substr(object + 1, end - object - 1) : "?";
    }
    std::size_t at = text.find("calls ");
    if (at != std::string::npos) run.calls = std::atol(text.c_str() + at + 6);
  }
  return run;
}

void walk(const alloc_case &c) {
  walk_totals totals;
  const int failure_status = std::string(c.program) == "test" ? 2 : 1;
  const std::string exhausted = std::string(c.program) + ": memory exhausted\n";

  run_result normal;
  {
    temp_dir dir;
    shim_run counted = run_case(c, dir, 0, false);
    normal = counted.result;
    totals.allocations = counted.calls;
    if (c.check_files) c.check_files(dir, true);
  }
  // A locale the C library cannot set up for want of memory leaves the
  // program in the POSIX locale, which it may show (quoting differs).
  run_result in_posix_locale = normal;
  if (std::find(c.env.begin(), c.env.end(), "LC_ALL=C") == c.env.end()) {
    alloc_case posix = c;
    posix.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    temp_dir dir;
    in_posix_locale = run_case(posix, dir, 0, false).result;
  }
  EXPECT_GT(totals.allocations, 0) << c.name << ": the shim counted nothing";
  for (long n = 1; n <= totals.allocations; ++n) {
    for (bool persist : {false, true}) {
      temp_dir dir;
      const shim_run run = run_case(c, dir, n, persist);
      const run_result &r = run.result;
      std::string where = std::string(c.name) + ", allocation " + std::to_string(n) +
                          (persist ? " and every later one" : " alone") + " failing";
      ASSERT_FALSE(r.timed_out) << where;
      if (run.failed_in.empty()) {
        // The run never reached allocation n.  That is fair only when it made
        // fewer allocations than the counted run and ended just as that one
        // did: the engine's tables hash inode numbers, so whether two files
        // share a bucket (and an overflow link is allocated) changes from
        // run to run.
        ASSERT_GE(run.calls, 0) << where << ": the run did not report its allocations";
        ASSERT_LT(run.calls, n) << where << ": the run took another road than the counted one";
        ASSERT_EQ(r.signal, 0) << where << "\n" << r.err;
        ASSERT_EQ(r.status, normal.status) << where << "\n" << r.err;
        ASSERT_EQ(r.out, normal.out) << where;
        ASSERT_EQ(r.err, normal.err) << where;
        ++totals.not_reached;
        if (c.check_files) {
          SCOPED_TRACE(where);
          c.check_files(dir, true);
        }
        if (testing::Test::HasFatalFailure()) return;
        continue;
      }
      if (r.signal != 0 && c.c_library_defect != nullptr && run.failed_in == "libc.so.6") {
        ++totals.library_crashes;
        continue;
      }
      ASSERT_EQ(r.signal, 0) << where << " (in " << run.failed_in << ")\n" << r.err;
      bool ran_out =
          r.status == failure_status && r.err.size() >= exhausted.size() &&
          r.err.compare(r.err.size() - exhausted.size(), exhausted.size(), exhausted) == 0;
      if (ran_out) {
        ++totals.exhausted;
      } else {
        // Absorbed: the outcome is exactly the undisturbed one (or, for a
        // locale that could not be set up, the one in the POSIX locale).
        const run_result &like =
            r.out == normal.out && r.err == normal.err ? normal : in_posix_locale;
        ASSERT_EQ(r.status, like.status) << where << "\n" << r.err;
        ASSERT_EQ(r.out, like.out) << where;
        ASSERT_EQ(r.err, like.err) << where;
        ++totals.absorbed;
      }
      if (c.check_files) {
        SCOPED_TRACE(where);
        c.check_files(dir, !ran_out);
      }
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  std::cout << c.name << ": " << totals.allocations << " allocations; " << totals.exhausted
            << " failing runs ended with \"memory exhausted\", " << totals.absorbed
            << " absorbed the failure";
  if (totals.not_reached != 0)
    std::cout << "; " << totals.not_reached << " runs made fewer allocations and never got there";
  if (totals.library_crashes != 0)
    std::cout << "; " << totals.library_crashes
              << " crashed inside the C library: " << c.c_library_defect;
  std::cout << "\n";
}

std::vector<std::string> none(const temp_dir &) {
  return {};
}

const alloc_case test_cases[] = {
    {"test with no argument", "test", none},
    {"test string and integer tests", "test",
     [](const temp_dir &) {
       return std::vector<std::string>{"abc", "=", "abc", "-a",   "!",   "-z", "x",
                                       "-a",  "(", "-l",  "abcd", "-gt", "3",  ")"};
     }},
    {"test file tests", "test",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "f", "data\n");
       return std::vector<std::string>{"-f",      dir / "f", "-a", "-r",
                                       dir / "f", "-o",      "-d", dir / "missing"};
     }},
    {"test syntax error", "test",
     [](const temp_dir &) {
       return std::vector<std::string>{"1", "-eq", "x"};
     }},
    // Deep enough for the evaluator to move to a stack of its own.
    {"test deep parentheses", "test",
     [](const temp_dir &) {
       std::vector<std::string> args(400, "(");
       args.insert(args.end(), {"x", "=", "x"});
       args.insert(args.end(), 400, ")");
       return args;
     }},
    {"test in a UTF-8 locale",
     "test",
     [](const temp_dir &) {
       return std::vector<std::string>{"-n", "\xc3\xa9t\xc3\xa9"};
     },
     nullptr,
     {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}},
};

class AllocationFailure : public testing::TestWithParam<alloc_case> {
 protected:
  void SetUp() override {
    if (shim == nullptr) GTEST_SKIP() << "no preloaded allocator in a sanitizer build";
  }
};

TEST_P(AllocationFailure, EveryAllocationPoint) {
  walk(GetParam());
}

INSTANTIATE_TEST_SUITE_P(TestProgram, AllocationFailure, testing::ValuesIn(test_cases),
                         testkit::case_name<alloc_case>);

// What install must leave whatever the run's outcome: the source as it was;
// after success the destination complete with its final mode; after
// "memory exhausted" never a partial copy, and never the old contents lost.
const std::string source_data = "program data\n";
const std::string old_data = "the old destination\n";

void source_intact(const temp_dir &dir) {
  EXPECT_EQ(testkit::read_file(dir / "src"), source_data);
}

void installed_or_absent(const std::string &path, bool succeeded, mode_t mode) {
  if (succeeded) {
    EXPECT_EQ(testkit::read_file(path), source_data) << path;
    EXPECT_EQ(testkit::mode_of(path), mode) << path;
  } else if (testkit::exists(path)) {
    // Complete, even if it never got its mode.
    EXPECT_EQ(testkit::read_file(path), source_data) << path;
  }
}

// The old destination survives somewhere: in place, or as its backup.
void old_contents_kept(const std::string &path, const std::string &backup, bool succeeded) {
  bool in_place = testkit::exists(path) && testkit::read_file(path) == old_data;
  bool backed_up = testkit::exists(backup) && testkit::read_file(backup) == old_data;
  EXPECT_TRUE(in_place || backed_up) << path << " lost its old contents";
  if (succeeded) {
    EXPECT_TRUE(backed_up);
  }
}

// Nothing the run made for itself under a temporary name beside the
// destination is left, whatever its end.
void temporary_names_gone(const temp_dir &dir) {
  for (const std::string &name : install_test::entries(dir.path()))
    EXPECT_NE(name.rfind(".brindle-", 0), 0u) << name << " is left";
}

// The check of a run that installs the source under each of `names`.
std::function<void(const temp_dir &, bool)> installs(std::vector<std::string> names, mode_t mode) {
  return [names, mode](const temp_dir &dir, bool succeeded) {
    source_intact(dir);
    for (const std::string &name : names) installed_or_absent(dir / name, succeeded, mode);
  };
}

// The names of the test's own user and group ("root" where it has none).
std::string own_user_name() {
  const passwd *entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

std::string own_group_name() {
  const group *entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "root";
}

std::vector<std::string> with_source(const temp_dir &dir, std::vector<std::string> args) {
  testkit::write_file(dir / "src", source_data, 0644);
  return args;
}

// The runs work in their fixture directory with relative names, so that
// their output is the same from one run to the next.
const alloc_case install_cases[] = {
    {"install one file", "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-m", "644", "src", "dst"});
     },
     installs({"dst"}, 0644)},
    {"install with a simple backup", "install",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "dst", old_data);
       return with_source(dir, {"-b", "-v", "-S", ".orig", "src", "dst"});
     },
     [](const temp_dir &dir, bool ok) {
       source_intact(dir);
       old_contents_kept(dir / "dst", dir / "dst.orig", ok);
       if (ok) {
         installed_or_absent(dir / "dst", ok, 0755);
       }
     }},
    // Older numbered backups must never be overwritten, whatever fails.
    {"install with numbered backups and times", "install",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "dst", old_data);
       testkit::write_file(dir / "dst.~1~", "the first one");
       testkit::write_file(dir / "dst.~4~", "the fourth one");
       return with_source(dir, {"-p", "--backup=numbered", "src", "dst"});
     },
     [](const temp_dir &dir, bool ok) {
       source_intact(dir);
       EXPECT_EQ(testkit::read_file(dir / "dst.~1~"), "the first one");
       EXPECT_EQ(testkit::read_file(dir / "dst.~4~"), "the fourth one");
       old_contents_kept(dir / "dst", dir / "dst.~5~", ok);
     }},
    // strip works on the copy in a directory of install's own beside the
    // destination, which goes whatever the run's end: a stand-in strip on
    // the search path, relative to the fixture directory.
    {"install stripped with a simple backup",
     "install",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "dst", old_data);
       install_test::stand_in_strip(dir / "bin", "exit 0\n");
       return with_source(dir, {"-s", "-b", "-v", "src", "dst"});
     },
     [](const temp_dir &dir, bool ok) {
       source_intact(dir);
       old_contents_kept(dir / "dst", dir / "dst~", ok);
       if (ok) {
         installed_or_absent(dir / "dst", ok, 0755);
       }
       temporary_names_gone(dir);
     },
     {"PATH=bin:/usr/bin:/bin", "LC_ALL=C"}},
    {"install several files into a directory", "install",
     [](const temp_dir &dir) {
       testkit::make_dir(dir / "into");
       testkit::write_file(dir / "second", source_data);
       return with_source(dir, {"-m", "u=rwx,go=rx", "src", "second", "into"});
     },
     installs({"into/src", "into/second"}, 0755)},
    {"install with leading directories", "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-D", "-v", "src", "a/b/dst"});
     },
     installs({"a/b/dst"}, 0755)},
    {"install directories", "install",
     [](const temp_dir &) {
       return std::vector<std::string>{"-d", "-v", "-m", "750", "a/b/c", "d"};
     },
     [](const temp_dir &dir, bool ok) {
       if (ok) {
         EXPECT_EQ(testkit::mode_of(dir / "a/b/c"), 0750u);
         EXPECT_EQ(testkit::mode_of(dir / "d"), 0750u);
       }
     }},
    {"install by owner and group names",
     "install",
     [](const temp_dir &dir) {
       // The names of whoever runs the test, who may give a file to them.
       return with_source(dir, {"-o", own_user_name(), "-g", own_group_name(), "src", "dst"});
     },
     installs({"dst"}, 0755),
     {"PATH=/usr/bin:/bin", "LC_ALL=C"},
     "its name-service lookup uses its per-process state without checking that it could "
     "allocate it"},
    {"install a missing source", "install",
     [](const temp_dir &) {
       return std::vector<std::string>{"missing", "dst"};
     },
     [](const temp_dir &dir, bool) { EXPECT_FALSE(testkit::exists(dir / "dst")); }},
    {"install help", "install",
     [](const temp_dir &) { return std::vector<std::string>{"--help"}; }},
    {"install in a UTF-8 locale",
     "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-v", "src", "d\xc3\xa9st"});
     },
     installs({"d\xc3\xa9st"}, 0755),
     {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}},
};

INSTANTIATE_TEST_SUITE_P(InstallProgram, AllocationFailure, testing::ValuesIn(install_cases),
                         testkit::case_name<alloc_case>);

}  // namespace
