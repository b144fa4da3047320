// Binary operators: string comparison, integer comparison with "-l"
// lengths, and the file comparisons "-ef", "-nt", "-ot" on real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::expect_outcomes;
using test_cases::fails;
using test_cases::is_false;
using test_cases::is_true;
using test_cases::outcome_case;

// The accented letter is given once as a single code point and once as a letter with a combining
// mark; they look alike but differ in bytes, so they are unequal. The pair starting with \xff is
// not valid UTF-8 and must still be told apart by its second byte. In the last three cases the
// operands look like operators, and the middle one of three tokens decides.
TEST(TestStrings, EqualityIsByteForByte) {
  expect_outcomes({
      is_true({"abc", "=", "abc"}),
      is_false({"abc", "=", "abd"}),
      is_false({"abc", "=", "abcd"}),
      is_false({"abc", "=", "ABC"}),
      is_true({"", "=", ""}),
      is_false({"", "=", " "}),
      is_true({"abc", "!=", "abd"}),
      is_false({"abc", "!=", "abc"}),
      is_true({"\xc3\xa9", "=", "\xc3\xa9"}),
      is_false({"\xc3\xa9", "=", "e\xcc\x81"}),
      is_true({"\xff\x01", "!=", "\xff\x02"}),
      is_true({"=", "=", "="}),
      is_false({"!=", "!=", "!="}),
      is_true({"-eq", "=", "-eq"}),
  });
}

// The prefix may stand before either operand or both, which makes four or five tokens of the usual
// three.
TEST(TestStrings, LengthPrefixIsConsumedButNotCompared) {
  expect_outcomes({
      is_true({"-l", "abc", "=", "abc"}),
      is_true({"abc", "=", "-l", "abc"}),
      // Not the length 3: the strings "3" and "abc" are compared.
      is_false({"3", "=", "-l", "abc"}),
      is_false({"-l", "abc", "=", "3"}),
      is_true({"-l", "x", "!=", "-l", "y"}),
      // Three tokens: "-l" is the plain right operand.
      is_true({"x", "!=", "-l"}),
  });
}

// Expected truth of "L op R" for L compared with R being less, equal,
// greater.
struct relation_case {
  const char *op;
  // Exactly one of these applies to a pair of numbers, and it decides between status 0 and status
  // 1.
  bool less, equal, greater;
};

constexpr relation_case relations[] = {
    {"-eq", false, true, false}, {"-ne", true, false, true},  {"-lt", true, false, false},
    {"-le", true, true, false},  {"-gt", false, false, true}, {"-ge", false, true, true},
};

TEST(TestIntegers, EachRelationOnSmallerEqualAndLarger) {
  // The order matters: the pairs run less, equal, greater, twice over, and the loop below picks
  // the expected truth from the index alone. The second round uses the two ends of the signed
  // 64-bit range, where comparing by subtraction would overflow.
  const char *pairs[][2] = {
      {"-1", "0"}, {"0", "0"},
      {"1", "0"},  {"-9223372036854775808", "9223372036854775807"},
      {"5", "5"},  {"9223372036854775807", "-9223372036854775808"},
  };
  std::vector<outcome_case> cases;
  for (const auto &r : relations) {
    for (int i = 0; i < 6; ++i) {
      // For i = 5 the remainder is 2, so the greater column counts: the largest number against the
      // smallest is true for "-gt" and false for "-le".
      bool expected = i % 3 == 0 ? r.less : i % 3 == 1 ? r.equal : r.greater;
      std::vector<std::string> args = {pairs[i][0], r.op, pairs[i][1]};
      cases.push_back(expected ? is_true(args) : is_false(args));
    }
  }
  expect_outcomes(cases);
}

// Blanks around a number, a sign and leading zeros are accepted. Wrapping is modulo 2^64, read as
// signed: 18446744073709551617 is 2^64 + 1 and gives 1, and 99999999999999999999 less five times
// 2^64 leaves 7766279631452241919.
TEST(TestIntegers, OperandForms) {
  expect_outcomes({
      is_true({" 12 ", "-eq", "+12"}),
      is_true({"\t12\t", "-eq", "12"}),
      is_true({"-0", "-eq", "0"}),
      is_true({"007", "-eq", "7"}),
      is_true({"-5", "-lt", "+5"}),
      // Digits beyond 64 bits wrap around.
      is_true({"18446744073709551617", "-eq", "1"}),
      is_true({"9223372036854775808", "-eq", "-9223372036854775808"}),
      is_true({"18446744073709551615", "-eq", "-1"}),
      is_true({"99999999999999999999", "-eq", "7766279631452241919"}),
      // Longer expressions take the same path.
      is_true({"1", "-lt", "2", "-a", "3", "-gt", "2"}),
      is_true({"(", "1", "-ne", "2", ")"}),
  });
}

// A length is an ordinary number to the operator, so it can face a literal or another length. The
// number of tokens is what makes "-l" a prefix: in "-l abc -eq" there are just three, so the
// middle one, "abc", is taken for the operator and named in the error.
TEST(TestIntegers, LengthOperands) {
  expect_outcomes({
      is_true({"-l", "abc", "-eq", "3"}),
      is_true({"3", "-eq", "-l", "abc"}),
      is_true({"-l", "", "-eq", "0"}),
      is_true({"-l", "abcd", "-gt", "-l", "abc"}),
      is_true({"-l", "abc", "-lt", "-l", "abcd"}),
      is_false({"-l", "abc", "-ne", "-l", "xyz"}),
      is_true({"-l", "a b\tc", "-eq", "5"}),
      // The length counts bytes, not characters.
      is_true({"-l", "\xc3\xa9", "-eq", "2"}),
      // The string after "-l" may look like anything.
      is_true({"-l", "-eq", "-eq", "3"}),
      is_true({"-l", "-l", "-eq", "-l", "-l"}),
      is_true({"x", "-a", "-l", "abc", "-ge", "-l", "abc"}),
      // Three tokens: "-l" is the right operand itself, and not a number.
      fails({"1", "-lt", "-l"}, "after -lt: integer expression expected"),
      fails({"-l", "abc", "-eq", "x"}, "after -eq: integer expression expected"),
      fails({"x", "-eq", "-l", "abc"}, "before -eq: integer expression expected"),
      fails({"-l", "abc", "-eq"}, "abc: binary operator expected"),
  });
}

// All the relations must report a bad operand alike, with the side and the operator in the
// message.
TEST(TestIntegers, InvalidOperandsNameTheirSide) {
  std::vector<outcome_case> cases;
  for (const auto &r : relations) {
    std::string op = r.op;
    std::string before = "before " + op + ": integer expression expected";
    std::string after = "after " + op + ": integer expression expected";
    cases.push_back(fails({"abc", op, "1"}, before));
    // An empty string is no number, although the length of an empty string is 0.
    cases.push_back(fails({"1", op, ""}, after));
    // The left operand is read first.
    cases.push_back(fails({"x", op, "y"}, before));
    // The side is counted within the comparison and not from the start of the command line, so the
    // bad token is still "after" behind "x -a".
    cases.push_back(fails({"x", "-a", "1", op, "0x10"}, after));
  }
  // The right operand is valid throughout, so only the left one can be blamed. Blanks are allowed
  // around a number but not inside it or after its sign, as "5 6" and "+ 1" show.
  for (const char *bad : {"", " ", "0x10", "1e3", "5 6", "--5", "+", "-", "1.5", "12a", "+ 1"})
    cases.push_back(fails({bad, "-eq", "0"}, "before -eq: integer expression expected"));
  expect_outcomes(cases);
}

// The prefix is refused on the left, on the right and on both sides, with status 2 and not a plain
// false.
TEST(TestFileComparisons, RefuseLengthOperands) {
  expect_outcomes({
      fails({"a", "-ef", "-l", "b"}, "-ef does not accept -l"),
      fails({"-l", "a", "-ef", "b"}, "-ef does not accept -l"),
      fails({"-l", "a", "-nt", "b"}, "-nt does not accept -l"),
      fails({"a", "-nt", "-l", "b"}, "-nt does not accept -l"),
      fails({"a", "-ot", "-l", "b"}, "-ot does not accept -l"),
      fails({"-l", "a", "-ot", "-l", "b"}, "-ot does not accept -l"),
      // Three tokens: "-l" is an ordinary file name.
      is_false({"a", "-ef", "-l"}),
  });
}

// Gives each test a fresh set of names: "file" and "hard" are one inode, "soft" leads to it, and
// "other" is a separate file.
class TestFileComparisonsOnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(dir / "file", "data");
    // The content equals that of "file", so a comparison by content instead of identity would
    // show.
    testkit::write_file(dir / "other", "data");
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
    testkit::make_symlink(dir / "file", dir / "soft");
    // The target is never created, so this link exists but cannot be followed.
    testkit::make_symlink(dir / "missing", dir / "dangling");
    testkit::make_dir(dir / "sub");
  }

  // Sets the modification time of `name` (following links unless
  // `nofollow`), the access time being left alone.
  static void set_mtime(const std::string &name, time_t seconds, long nanoseconds,
                        bool nofollow = false) {
    // utimensat takes the access time first; with UTIME_OMIT in the nanoseconds its seconds are
    // ignored.
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0)
        << name;
  }

  testkit::temp_dir dir;
};

// Both names must lead to an existing file: a missing name is not even the same as itself, and
// neither is a dangling link.
TEST_F(TestFileComparisonsOnFiles, SameFile) {
  const std::string file = dir / "file";
  expect_outcomes({
      is_true({file, "-ef", file}),
      is_true({file, "-ef", dir / "hard"}),
      is_true({dir / "soft", "-ef", file}),
      is_true({dir / "soft", "-ef", dir / "hard"}),
      is_true({dir / "sub", "-ef", dir / "sub/."}),
      is_true({dir.path(), "-ef", dir / "sub/.."}),
      is_false({file, "-ef", dir / "other"}),
      is_false({file, "-ef", dir / "missing"}),
      is_false({dir / "missing", "-ef", dir / "missing"}),
      is_false({dir / "dangling", "-ef", dir / "dangling"}),
      is_false({file, "-ef", ""}),
      is_true({"/dev/null", "-ef", "/dev/null"}),
  });
}

// The times are set by hand, one second apart, because files created one after the other may well
// share a second. With two missing names neither is older, so both operators are false.
TEST_F(TestFileComparisonsOnFiles, ModificationTimes) {
  const std::string old_file = dir / "file", new_file = dir / "other";
  set_mtime(old_file, 1000000000, 0);
  set_mtime(new_file, 1000000001, 0);
  const std::string missing = dir / "missing", missing2 = dir / "missing2";
  expect_outcomes({
      is_true({new_file, "-nt", old_file}),
      is_false({old_file, "-nt", new_file}),
      is_true({old_file, "-ot", new_file}),
      is_false({new_file, "-ot", old_file}),
      is_false({old_file, "-nt", old_file}),
      is_false({old_file, "-ot", old_file}),
      // A name that cannot be examined is older than any file.
      is_true({old_file, "-nt", missing}),
      is_false({missing, "-nt", old_file}),
      is_true({missing, "-ot", old_file}),
      is_false({old_file, "-ot", missing}),
      is_false({missing, "-nt", missing2}),
      is_false({missing, "-ot", missing2}),
      is_true({old_file, "-nt", dir / "dangling"}),
      is_true({old_file, "-nt", ""}),
  });
}

// The files lie 0.8 seconds apart within one second and count as equally old, so all four
// questions are answered with false.
TEST_F(TestFileComparisonsOnFiles, OnlyWholeSecondsCount) {
  const std::string a = dir / "file", b = dir / "other";
  set_mtime(a, 1000000000, 100000000);
  set_mtime(b, 1000000000, 900000000);
  expect_outcomes({
      is_false({b, "-nt", a}),
      is_false({a, "-ot", b}),
      is_false({a, "-nt", b}),
      is_false({b, "-ot", a}),
  });
  // Now the gap is 0.9 seconds, hardly more than before, but it crosses into the next second and
  // so counts.
  set_mtime(b, 1000000001, 0);
  expect_outcomes({is_true({b, "-nt", a}), is_true({a, "-ot", b})});
}

TEST_F(TestFileComparisonsOnFiles, TimesFollowSymbolicLinks) {
  const std::string target = dir / "file", link = dir / "soft", newer = dir / "other";
  set_mtime(target, 1000000000, 0);
  set_mtime(newer, 2000000000, 0);
  // The link itself is the newest of all; its target's time counts.
  set_mtime(link, 2100000000, 0, true);
  // By its own time the link would be newer than "other"; by its target's time, 1000000000, it is
  // older. Link and target share that time, so neither is newer than the other.
  expect_outcomes({
      is_false({link, "-nt", newer}),
      is_true({newer, "-nt", link}),
      is_true({link, "-ot", newer}),
      is_false({link, "-nt", target}),
  });
}

TEST_F(TestFileComparisonsOnFiles, UnreadableNamesForTheUnprivilegedUser) {
  // A file in a directory only root may search: found by root, not found
  // by everybody else.
  testkit::make_dir(dir / "private", 0700);
  testkit::write_file(dir / "private/file", "x");
  set_mtime(dir / "private/file", 2000000000, 0);
  set_mtime(dir / "file", 1000000000, 0);
  const std::string hidden = dir / "private/file", visible = dir / "file";
  // Whoever made the directory can examine the hidden file, so its later time wins.
  const std::vector<outcome_case> as_owner = {
      is_false({visible, "-nt", hidden}),
      is_true({hidden, "-nt", visible}),
      is_true({hidden, "-ef", hidden}),
  };
  // Here the hidden name acts like a missing one: it is older than the visible file in spite of
  // its later time, and not even the same file as itself.
  const std::vector<outcome_case> as_nobody = {
      is_true({visible, "-nt", hidden}),
      is_false({hidden, "-nt", visible}),
      is_true({hidden, "-ot", visible}),
      is_false({hidden, "-ef", hidden}),
  };
  // This runs before the skip, so that the owner's view is checked without root too; GTEST_SKIP
  // leaves the test at once.
  expect_outcomes(as_owner);
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to the unprivileged user";
  testkit::run_spec unprivileged;
  unprivileged.unprivileged = true;
  expect_outcomes(as_nobody, unprivileged);
}

}  // namespace
