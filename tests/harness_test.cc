// The harness itself: a child whose set-up fails must fail the test with
// the call that failed and its error, however the test reads the outcome;
// a child that starts must not; a child hands back the text it reports;
// the programs it runs must be copies of the build's own; ACLs are set and
// read back as written; a writer waiting for a FIFO's reader gives up in
// time; and scratch directories on a file system of a kind must lie on
// one, reachable by the unprivileged user.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "tests/file_systems.h"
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

// A child that hands back a text: the text beside its output and status;
// a body that ends the child itself hands back nothing.
TEST(ReportingChild, HandsBackItsTextBesideItsOutput) {
  const testkit::reported_result r = testkit::run_reporting_child([] {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return std::string("the report");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.report, "the report");

  const testkit::reported_result ended =
      testkit::run_reporting_child([]() -> std::string { _exit(3); });
  EXPECT_EQ(ended.status, 3);
  EXPECT_EQ(ended.report, "");
}

// An ACL set from its short text reads back in the same form; one that
// cannot be read says why.
TEST(AclFixtures, SetAndReadBackInTheShortForm) {
  testkit::temp_dir dir;
  testkit::write_file(dir / "f", "");
  testkit::make_dir(dir / "d");
  const char *access = "u::rw-,u:65534:r--,g::r--,m::r--,o::---";
  const char *inherited = "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::---";
  try {
    testkit::set_acl(dir / "f", access);
    testkit::set_acl(dir / "d", inherited, ACL_TYPE_DEFAULT);
  } catch (const std::exception &e) {
    if (errno == ENOTSUP) GTEST_SKIP() << "no ACLs here: " << e.what();
    throw;
  }
  EXPECT_EQ(testkit::acl_text(dir / "f"), access);
  EXPECT_EQ(testkit::acl_text(dir / "d", ACL_TYPE_DEFAULT), inherited);
  EXPECT_EQ(testkit::acl_text(dir / "f", ACL_TYPE_DEFAULT), "error: Permission denied");
  EXPECT_EQ(testkit::acl_text(dir / "missing"), "error: No such file or directory");
}

// A child that hangs is killed after its time and fails the test.
TEST(ChildSetup, AChildThatHangsIsKilledInTime) {
  testkit::child_spec spec;
  spec.timeout_seconds = 1;
  testkit::child_result result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(result = testkit::run_in_child(
                              [] {
                                pause();
                                return 0;
                              },
                              spec),
                          "did not end within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGKILL);
}

// A test whose program never opens the FIFO it feeds must fail, not hang.
TEST(FifoWriter, GivesUpWhenNoReaderComesAndWaitsForOneThatDoes) {
  testkit::temp_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testkit::open_fifo_for_writing(fifo, 1), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    close(fd);
  });
  const int fd = testkit::open_fifo_for_writing(fifo, 5);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
  reader.join();
}

class ScratchFileSystems : public testkit::test_on_file_systems {};

using testkit::mount_options;

TEST_P(ScratchFileSystems, TempDirsLieThereAndTheUnprivilegedUserReachesThem) {
  const auto magic = [](testkit::file_system kind) -> long {
    switch (kind) {
      case testkit::file_system::ext4:
        return EXT4_SUPER_MAGIC;
      case testkit::file_system::xfs:
        return XFS_SUPER_MAGIC;
      case testkit::file_system::btrfs:
        return BTRFS_SUPER_MAGIC;
      case testkit::file_system::tmpfs:
        return TMPFS_MAGIC;
      case testkit::file_system::overlay:
        return OVERLAYFS_SUPER_MAGIC;
      default:
        return 0;
    }
  };
  testkit::temp_dir dir;
  struct statfs on;
  ASSERT_EQ(statfs(dir.path().c_str(), &on), 0);
  EXPECT_EQ(on.f_type, magic(GetParam()));
  EXPECT_EQ(testkit::mode_of(dir.path()), 0755u);
  testkit::temp_dir other;
  EXPECT_NE(other.path(), dir.path());

  if (!testkit::running_as_root()) return;
  testkit::make_dir(dir / "open", 0777);
  testkit::child_spec as_nobody;
  as_nobody.unprivileged = true;
  const testkit::child_result made = testkit::run_in_child(
      [&] {
        testkit::write_file(dir / "open/made", "by nobody\n");
        return 0;
      },
      as_nobody);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(testkit::lstat_of(dir / "open/made").st_uid, testkit::unprivileged_uid);
}

// What was in the directory stays, with its owner and mode; on an overlay
// it is then in a lower layer, which keeps it as it was when a change
// through the overlay copies it up.
TEST_P(ScratchFileSystems, SettleKeepsWhatIsThere) {
  testkit::temp_dir dir;
  testkit::make_dir(dir / "d", 0750);
  testkit::write_file(dir / "d/f", "before\n", 0640);
  testkit::give_to_unprivileged(dir / "d");
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  testkit::settle(dir);
  EXPECT_EQ(testkit::mode_of(dir.path()), 0711u);
  EXPECT_EQ(testkit::mode_of(dir / "d"), 0750u);
  EXPECT_EQ(testkit::lstat_of(dir / "d").st_uid, testkit::unprivileged_uid);
  EXPECT_EQ(testkit::read_file(dir / "d/f"), "before\n");
  if (GetParam() != testkit::file_system::overlay) return;

  const std::string options = mount_options(dir.path());
  const std::size_t lower = options.find("lowerdir=");
  ASSERT_NE(lower, std::string::npos) << options;
  const std::string top_lower =
      options.substr(lower + 9, options.find_first_of(":,", lower) - lower - 9);
  testkit::write_file(dir / "d/f", "after\n", 0640);
  EXPECT_EQ(testkit::read_file(dir / "d/f"), "after\n");
  EXPECT_EQ(testkit::read_file(top_lower + "/d/f"), "before\n");
  // And again: a second settle keeps both layers below.
  testkit::settle(dir);
  EXPECT_EQ(testkit::read_file(dir / "d/f"), "after\n");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ScratchFileSystems,
                         testing::ValuesIn(testkit::mounted_file_systems),
                         testkit::file_system_name);

}  // namespace
