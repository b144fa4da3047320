// Unary file tests on every kind of file, "-N", "-o", and "-t" on a real
// pseudo-terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::expect_outcome;
using test_cases::expect_outcomes;
using test_cases::fails;
using test_cases::is_false;
using test_cases::is_true;
using test_cases::outcome_case;
using testkit::make_socket;

// The file-type, mode-bit, size and existence letters.
constexpr const char file_letters[] = "abcdefghkLpSsu";

// A block device of this machine, or "" when there is none.
std::string some_block_device() {
  // Returns the first of these names that exists as a block device. The list has no meaning beyond
  // its order, and a machine with none of them yields "", which the caller must treat as a reason
  // to skip.
  for (const char *name : {"/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
    struct stat st;
    // stat must succeed before its result is read, since a failed call leaves st unset. The type
    // check is needed because a name can exist without being a block device.
    if (stat(name, &st) == 0 && S_ISBLK(st.st_mode)) return name;
  }
  return "";
}

// One row of the table. A letter found in neither true_of nor unsure is expected to be false, so
// leaving one out of both is a claim and not a gap.
struct kind_case {
  std::string name;     // operand
  std::string true_of;  // the letters of file_letters that hold
  std::string unsure;   // letters not checked (values depend on the file system)
};

class TestFileKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(dir / "regular", "data");
    testkit::write_file(dir / "empty", "");
    testkit::make_dir(dir / "directory");
    testkit::make_symlink(dir / "regular", dir / "link-to-regular");
    testkit::make_symlink(dir / "directory", dir / "link-to-directory");
    // The target is not created, so following this link fails while the link itself still exists.
    testkit::make_symlink(dir / "missing", dir / "dangling");
    // The relative target resolves against the directory of the link, so the link names itself.
    // Following it fails with too many levels, and only the letters that look at the link itself
    // can hold.
    testkit::make_symlink("link-loop", dir / "link-loop");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    make_socket(dir / "socket");
    testkit::write_file(dir / "setuid", "x", 04755);
    testkit::write_file(dir / "setgid", "x", 02755);
    testkit::write_file(dir / "sticky-file", "x", 01644);
    testkit::make_dir(dir / "sticky", 01777);
    testkit::make_dir(dir / "all-bits", 07777);
    testkit::make_symlink(dir / "setuid", dir / "link-to-setuid");
  }

  // Tries each letter of file_letters on each kind and runs the cases in one batch. For "regular"
  // with "aefs", four of the 14 letters must be true and the other ten false.
  void expect_kinds(const std::vector<kind_case> &kinds) {
    std::vector<outcome_case> cases;
    for (const auto &kind : kinds) {
      for (const char *l = file_letters; *l != '\0'; ++l) {
        // This comes before the look into true_of, so a letter listed in both is left unchecked.
        if (kind.unsure.find(*l) != std::string::npos) continue;
        std::vector<std::string> args = {std::string("-") + *l, kind.name};
        cases.push_back(kind.true_of.find(*l) != std::string::npos ? is_true(args)
                                                                   : is_false(args));
      }
    }
    expect_outcomes(cases);
  }

  testkit::temp_dir dir;
};

TEST_F(TestFileKinds, EveryLetterOnEveryKind) {
  // The two rows for links to existing targets show that only "h" and "L" look at the link:
  // "link-to-regular" has the letters of "regular" plus those two, and "link-to-setuid" gets "u"
  // from its target. "regular/below" uses a regular file as a directory, so the lookup fails and
  // must count as false, not as an error.
  expect_kinds({
      {dir / "regular", "aefs", ""},
      {dir / "empty", "aef", ""},
      {dir / "directory", "aed", "s"},
      {dir / "link-to-regular", "aefshL", ""},
      {dir / "link-to-directory", "aedhL", "s"},
      {dir / "dangling", "hL", ""},
      {dir / "link-loop", "hL", ""},
      {dir / "fifo", "aep", ""},
      {dir / "socket", "aeS", ""},
      {"/dev/null", "aec", ""},
      {dir / "setuid", "aefsu", ""},
      {dir / "setgid", "aefsg", ""},
      {dir / "sticky-file", "aefsk", ""},
      {dir / "sticky", "aedk", "s"},
      {dir / "all-bits", "aedugk", "s"},
      {dir / "link-to-setuid", "aefsuhL", ""},
      {dir / "missing", "", ""},
      {dir / "regular/below", "", ""},
      {"", "", ""},
  });
}

TEST_F(TestFileKinds, BlockDevice) {
  std::string device = some_block_device();
  if (device.empty()) GTEST_SKIP() << "no block device on this machine";
  expect_kinds({{device, "aeb", "s"}});
}

// Runs the same paths twice. The first run shows that the entries exist and pass the tests, so the
// false results of the second can only come from the missing search permission.
TEST_F(TestFileKinds, UnsearchableDirectoryHidesItsEntriesFromTheUnprivilegedUser) {
  testkit::make_dir(dir / "private", 0700);
  testkit::write_file(dir / "private/file", "data");
  testkit::make_symlink("file", dir / "private/link");
  const std::string file = dir / "private/file", link = dir / "private/link";
  expect_outcomes({
      is_true({"-e", file}),
      is_true({"-f", file}),
      is_true({"-s", file}),
      is_true({"-h", link}),
      is_true({"-d", dir / "private"}),
  });
  // The skip stands after the first batch, so that batch is still checked when the tests do not
  // run as root.
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to the unprivileged user";
  testkit::run_spec unprivileged;
  unprivileged.unprivileged = true;
  // The directory itself still passes "-d", because looking it up needs search permission on its
  // parent only. The negated case shows that a failed lookup is an ordinary false that "!" can
  // invert.
  expect_outcomes(
      {
          is_false({"-e", file}),
          is_false({"-f", file}),
          is_false({"-s", file}),
          is_false({"-h", link}),
          is_false({"-L", link}),
          is_true({"-d", dir / "private"}),
          is_true({"!", "-e", file}),
      },
      unprivileged);
}

TEST_F(TestFileKinds, EmptyOperandIsNeverAFile) {
  expect_outcomes({
      is_false({"-h", ""}),
      is_false({"-L", ""}),
      is_false({"-f", ""}),
      is_false({"-e", ""}),
      is_false({"-a", ""}),
      is_true({"-z", ""}),
      is_false({"-n", ""}),
  });
}

// A lone "-e" would be a non-empty string, but after "-a" or "-o" it is read as an operator and
// then lacks its operand.
TEST_F(TestFileKinds, UnaryOperatorNeedsAnOperand) {
  expect_outcomes({
      fails({"x", "-a", "-e"}, "argument expected"),
      fails({"x", "-o", "-f"}, "argument expected"),
      fails({"!", "x", "-a", "-d"}, "argument expected"),
      // One token in parentheses is a string; with more, the operator may
      // take the ")" as its operand.
      is_true({"(", "-f", ")"}),
      fails({"(", "x", "-a", "-f", ")"}, "')' expected"),
  });
}

class TestModifiedSinceRead : public ::testing::Test {
 protected:
  // Gives `name` the access time a and the modification time m.
  void set_times(const std::string &name, timespec a, timespec m, bool nofollow = false) {
    // utimensat expects the access time first and the modification time second.
    timespec times[2] = {a, m};
    // Without nofollow a link's target is changed; with it, the link's own times are. A failed
    // assertion here leaves only this helper: the test is marked as failed but goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0);
  }
  testkit::temp_dir dir;
};

// "-N" needs a strictly later modification, so equal times give false. Seconds count before
// nanoseconds: access 1001.0 against modification 1000.999999999 is false although the nanosecond
// part is larger.
TEST_F(TestModifiedSinceRead, ComparesModificationWithAccessTime) {
  struct time_case {
    timespec access, modification;
    bool modified;
  };
  const time_case cases[] = {
      {{1000, 0}, {2000, 0}, true},         {{2000, 0}, {1000, 0}, false},
      {{1000, 500}, {1000, 500}, false},    {{1000, 100}, {1000, 200}, true},
      {{1000, 200}, {1000, 100}, false},    {{1001, 0}, {1000, 999999999}, false},
      {{1000, 999999999}, {1001, 0}, true},
  };
  const std::string file = dir / "file";
  testkit::write_file(file, "data");
  for (const auto &c : cases) {
    // The cases share one file, so each must run before the next one changes its times; they
    // cannot be gathered into one batch.
    set_times(file, c.access, c.modification);
    expect_outcome(c.modified ? is_true({"-N", file}) : is_false({"-N", file}));
    expect_outcome(c.modified ? is_false({"!", "-N", file}) : is_true({"!", "-N", file}));
  }
}

TEST_F(TestModifiedSinceRead, FollowsLinksAndNeedsAFile) {
  const std::string file = dir / "file", link = dir / "link";
  testkit::write_file(file, "data");
  testkit::make_symlink(file, link);
  set_times(file, {1000, 0}, {2000, 0});
  // The link gets the opposite order of times from its target. If "-N" read the link's own times,
  // the first case would be false.
  set_times(link, {2000, 0}, {1000, 0}, true);
  expect_outcomes({
      is_true({"-N", link}),
      is_true({"-N", file, "-a", "-N", link}),
      is_false({"-N", dir / "missing"}),
      is_false({"-N", ""}),
      // Alone, "-N" is a non-empty string.
      is_true({"-N"}),
      is_true({"(", "-N", file, ")"}),
      fails({"-N", file, "x"}, file + ": binary operator expected"),
  });
  // With both orders swapped, the link's own times would now give true, so false again shows that
  // the target's times are used.
  set_times(file, {2000, 0}, {1000, 0});
  set_times(link, {1000, 0}, {2000, 0}, true);
  expect_outcome(is_false({"-N", link}));
}

// With an operand, a leading "-o" is a unary test that is false for each operand tried here. In
// "-o x -o x" the first "-o" takes x and gives false, the second is the or-operator, and the last
// x makes the whole true.
TEST(TestShellOptionOperator, IsFalseAndConsumesItsOperand) {
  expect_outcomes({
      is_false({"-o", "x"}),
      is_false({"-o", ""}),
      is_false({"-o", "-o"}),
      is_true({"!", "-o", "x"}),
      is_true({"-o", "x", "-o", "x"}),
      is_false({"-o", "x", "-a", "x"}),
      is_true({"(", "-o", "x", ")", "-o", "y"}),
      // In an operand position, "-o" is the or-operator.
      is_false({"", "-o", "-o", "x"}),
      is_true({"x", "-o", "-o", "x"}),
      fails({"", "-o", "-o", "-o", "x"}, "too many arguments"),
      fails({"x", "-o", "-o"}, "argument expected"),
  });
}

class TestTerminal : public ::testing::Test {
 protected:
  // A run with the pseudo-terminal's terminal end on `descriptor`.
  testkit::run_spec on_terminal(int descriptor) {
    testkit::run_spec spec;
    int terminal = pty.terminal();
    // The lambda copies the two integers and so does not depend on the fixture object when it runs
    // in the child.
    spec.in_child = [terminal, descriptor] {
      if (dup2(terminal, descriptor) < 0) testkit::child_setup_failed("dup2 of the terminal");
    };
    return spec;
  }
  testkit::pseudo_terminal pty;
};

TEST_F(TestTerminal, DescriptorOnATerminal) {
  ASSERT_TRUE(pty.ok());
  // -4294967295 would also become 1 if it were cut to 32 bits, so its false result guards the
  // negative side of the range check. The last case shows that only the chosen descriptor is on
  // the terminal.
  expect_outcomes(
      {
          is_true({"-t", "1"}),
          is_true({"-t", " 1 "}),
          is_true({"-t", "+1"}),
          is_true({"-t", "01"}),
          // 2^64 + 1 reads as 1, which is a descriptor number.
          is_true({"-t", "18446744073709551617"}),
          // 2^32 + 1 does not fit a descriptor number: not taken as 1.
          is_false({"-t", "4294967297"}),
          is_false({"-t", "-1"}),
          is_false({"-t", "-4294967295"}),
          is_false({"-t", "0"}),
          is_false({"-t", "2"}),
          is_false({"-t", "3"}),
          is_true({"-t"}),
          is_true({"-t", "1", "-a", "!", "-t", "2"}),
      },
      on_terminal(1));
  expect_outcomes({is_true({"-t", "0"}), is_false({"-t", "1"})}, on_terminal(0));
  // Descriptor 9 lies beyond the three standard ones, which shows that the operand's number is
  // really used.
  expect_outcomes({is_true({"-t", "9"}), is_false({"-t", "1"})}, on_terminal(9));
}

TEST(TestTerminalAbsent, PipesDevicesAndClosedDescriptors) {
  // Descriptor 9 is open here but on a device that is no terminal, while the next batch leaves it
  // alone. Both must give false.
  testkit::run_spec null_on_nine;
  null_on_nine.in_child = [] {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) testkit::child_setup_failed("open /dev/null");
    // dup2 does not set close-on-exec on the new descriptor, and the open above does not ask for
    // it, so 9 stays open in the program under test.
    if (dup2(fd, 9) < 0) testkit::child_setup_failed("dup2 onto descriptor 9");
  };
  expect_outcomes({is_false({"-t", "9"})}, null_on_nine);
  // 2147483647 is the largest 32-bit signed value: it fits a descriptor number but names no open
  // one, which is false and not an error.
  expect_outcomes({
      is_false({"-t", "0"}),
      is_false({"-t", "1"}),
      is_false({"-t", "2"}),
      is_false({"-t", "9"}),
      is_false({"-t", "2147483647"}),
      // One argument: a non-empty string, whatever descriptor 1 is.
      is_true({"-t"}),
  });
  // /dev/null is a character device like a terminal, so this would catch a test that looked only
  // at the file type. Status 1 with no message means false rather than failure.
  testkit::run_spec null_output;
  null_output.out = testkit::output_mode::dev_null;
  testkit::run_result r = test_cases::run_test({"-t", "1"}, null_output);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// The operand is a decimal number with at most one sign and at least one digit. Anything else is
// an error, unlike a well-formed number that is out of range, which is just false.
TEST(TestTerminalAbsent, OperandMustBeAnInteger) {
  expect_outcomes({
      fails({"-t", "x"}, "after -t: integer expression expected"),
      fails({"-t", ""}, "after -t: integer expression expected"),
      fails({"-t", "1x"}, "after -t: integer expression expected"),
      fails({"-t", "0x1"}, "after -t: integer expression expected"),
      fails({"-t", "--1"}, "after -t: integer expression expected"),
      fails({"x", "-a", "-t", "+"}, "after -t: integer expression expected"),
  });
}

}  // namespace
