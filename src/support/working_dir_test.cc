/*
 * Runs the remember, return and forget calls on real directories and measures their effect on the
 * process: its working directory, errno and the number of open descriptors. The descriptor count
 * is taken before a mark is filled and compared afterwards, so a leaked or prematurely closed
 * descriptor shows as a difference. The permission cases need root to set up. Their unprivileged
 * half runs in a child process that enters the directory, drops its privileges and reports through
 * its exit code, which leaves the parent's privileges and directory as they were.
 */
#include "support/working_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

// The total includes the "." and ".." entries and the descriptor that opendir itself holds, so
// only the difference between two calls means anything. If the directory cannot be opened the
// result is -1.
int open_descriptor_count() {
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

std::string working_directory() {
  // With a null buffer and size 0, glibc allocates a buffer of the needed length, which the caller
  // must free. On failure the result is an empty string, and freeing null does nothing.
  char *cwd = getcwd(nullptr, 0);
  std::string result = cwd != nullptr ? cwd : "";
  std::free(cwd);
  return result;
}

// Every test leaves the process where it found it.
class WorkingDir : public ::testing::Test {
 protected:
  void SetUp() override { start_ = working_directory(); }
  // TearDown runs before the fixture's members are destroyed, so the process has already left dir_
  // when its destructor runs.
  void TearDown() override { ASSERT_EQ(chdir(start_.c_str()), 0); }
  std::string start_;
  testkit::temp_dir dir_;
};

TEST_F(WorkingDir, ReturnsToTheRememberedDirectoryByItsDescriptor) {
  testkit::make_dir(dir_ / "here");
  testkit::make_dir(dir_ / "there");
  ASSERT_EQ(chdir((dir_ / "here").c_str()), 0);
  int descriptors = open_descriptor_count();

  working_dir_mark mark;
  ASSERT_EQ(remember_working_directory(&mark), 0);
  ASSERT_GE(mark.descriptor, 0);
  EXPECT_NE(fcntl(mark.descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(open_descriptor_count(), descriptors + 1);

  ASSERT_EQ(chdir((dir_ / "there").c_str()), 0);
  // The directory is found again even under its new name.
  ASSERT_EQ(rename((dir_ / "here").c_str(), (dir_ / "moved").c_str()), 0);
  // The descriptor refers to the directory itself, not to a path. Going back by the old name
  // "here" would fail at this point, since the rename removed it.
  EXPECT_EQ(return_to_working_directory(&mark), 0);
  EXPECT_EQ(working_directory(), dir_ / "moved");
  // A mark serves more than once.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(return_to_working_directory(&mark), 0);
  EXPECT_EQ(working_directory(), dir_ / "moved");

  forget_working_directory(&mark);
  EXPECT_EQ(mark.descriptor, -1);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  forget_working_directory(&mark);  // nothing held: nothing to do
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_F(WorkingDir, ForgettingKeepsTheErrorNumber) {
  working_dir_mark mark;
  ASSERT_EQ(remember_working_directory(&mark), 0);
  // Set only after remembering, whose own system call could change errno. The value just has to be
  // recognisable after the close inside forget.
  errno = ENOSPC;
  forget_working_directory(&mark);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(WorkingDir, ReturningWithoutAMarkFails) {
  working_dir_mark mark;
  errno = 0;
  // A fresh mark holds -1, which fchdir refuses with EBADF, so the process stays where it was.
  EXPECT_EQ(return_to_working_directory(&mark), 1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(working_directory(), start_);
}

TEST_F(WorkingDir, ScopedMarkClosesOnEveryPath) {
  int descriptors = open_descriptor_count();
  {
    scoped_working_dir_mark mark;
    ASSERT_EQ(remember_working_directory(mark.get()), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors + 1);
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);

  // Leaves with the mark still held, either early or through the return call. The -1 keeps a
  // failed remember apart from the deliberate 1.
  auto leave_early = [](bool fail) {
    scoped_working_dir_mark mark;
    if (remember_working_directory(mark.get()) != 0) return -1;
    if (fail) return 1;
    // The result is computed before the destructor of mark closes the descriptor, so fchdir still
    // finds it open.
    return return_to_working_directory(mark.get());
  };
  EXPECT_EQ(leave_early(true), 1);
  EXPECT_EQ(leave_early(false), 0);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  { scoped_working_dir_mark never_filled; }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Exit codes of the unprivileged children: 0 or the error number of the
// failure under test; the others flag a broken expectation.
enum : int { CHILD_NO_PRIVILEGE_DROP = 200, CHILD_MARK_HELD = 201, CHILD_LEAK = 202 };

// The mark comes by reference because the caller fills it in the same argument list: whatever the
// evaluation order, the body sees its final state. A successful remember must add exactly one
// descriptor, a failed one none.
[[noreturn]] void finish_child(int result, const working_dir_mark &mark, int descriptors) {
  // Read errno first: counting descriptors makes system calls that may overwrite it.
  int code = result == 0 ? 0 : errno;
  if (result != 0 && mark.descriptor != -1) std::_Exit(CHILD_MARK_HELD);
  if (open_descriptor_count() != descriptors + (result == 0 ? 1 : 0)) std::_Exit(CHILD_LEAK);
  std::_Exit(code);
}

// Opening "." for reading takes read permission on the directory, and resolving the name takes
// search permission. Mode 0001 lacks the first and 0004 the second, so both are refused, while
// 0005 grants the two together.
TEST_F(WorkingDir, RememberNeedsReadAndSearchPermission) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to create the fixture";
  struct {
    mode_t mode;  // of the directory, owned by root: the user is "other"
    int unprivileged_result;
  } const cases[] = {
      {0000, EACCES}, {0001, EACCES},  // search only
      {0004, EACCES},                  // read only
      {0005, 0},      {0755, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is written in decimal, so 0755 gives "mode493"; the names stay distinct across the
    // cases.
    const std::string where = dir_ / ("mode" + std::to_string(c.mode));
    testkit::make_dir(where, c.mode);

    // Root is refused nothing.
    ASSERT_EQ(chdir(where.c_str()), 0);
    {
      scoped_working_dir_mark mark;
      EXPECT_EQ(remember_working_directory(mark.get()), 0);
    }
    ASSERT_EQ(chdir(start_.c_str()), 0);

    // The child enters the directory while still root, because the unprivileged user could not
    // enter one without search permission, such as mode 0004.
    EXPECT_EXIT(
        {
          if (chdir(where.c_str()) != 0 || !testkit::drop_privileges())
            std::_Exit(CHILD_NO_PRIVILEGE_DROP);
          int descriptors = open_descriptor_count();
          working_dir_mark mark;
          finish_child(remember_working_directory(&mark), mark, descriptors);
        },
        testing::ExitedWithCode(c.unprivileged_result), "");
  }
}

TEST_F(WorkingDir, ReturnNeedsSearchPermissionForAnUnprivilegedUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop privileges";
  const std::string own = dir_ / "own";
  testkit::make_dir(own, 0700);
  testkit::give_to_unprivileged(own);
  // An open descriptor does not exempt fchdir from the permission check, which is made against the
  // directory's mode at the time of the call. The child saves the error number before it looks up
  // its working directory, as that lookup could change errno.
  EXPECT_EXIT(
      {
        if (chdir(own.c_str()) != 0 || !testkit::drop_privileges())
          std::_Exit(CHILD_NO_PRIVILEGE_DROP);
        working_dir_mark mark;
        if (remember_working_directory(&mark) != 0) std::_Exit(CHILD_MARK_HELD);
        // The owner takes away its own search permission, then leaves.
        if (chmod(".", 0600) != 0 || chdir("/") != 0) std::_Exit(CHILD_NO_PRIVILEGE_DROP);
        int result = return_to_working_directory(&mark);
        int code = result == 0 ? 0 : errno;
        if (working_directory() != "/") std::_Exit(CHILD_LEAK);
        forget_working_directory(&mark);
        std::_Exit(code);
      },
      testing::ExitedWithCode(EACCES), "");

  // Root goes back all the same.
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  ASSERT_EQ(chdir(own.c_str()), 0);
  // Scoped, so that a failing ASSERT below, which returns from the test at once, still closes the
  // descriptor.
  scoped_working_dir_mark mark;
  ASSERT_EQ(remember_working_directory(mark.get()), 0);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(return_to_working_directory(mark.get()), 0);
  EXPECT_EQ(working_directory(), own);
}

}  // namespace
