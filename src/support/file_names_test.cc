/*
 * Checks the purely textual name helpers against tables of inputs and results, then
 * names_same_entry against a small real directory tree. The fixture builds that tree and makes it
 * the working directory, so relative names in the cases resolve inside it. Calls expected to end
 * the program run in death-test children, which leaves the test process, its working directory and
 * its privileges as they were.
 */
#include "support/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/owned_text.h"
#include "tests/allocation_faults.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

// A copy of the name in a block of exactly its size, so that reading past
// its terminator is caught by the sanitizer builds.
std::unique_ptr<char[]> exact_copy(const std::string &name) {
  std::unique_ptr<char[]> copy(new char[name.size() + 1]);
  std::memcpy(copy.get(), name.c_str(), name.size() + 1);
  return copy;
}

TEST(FileNames, LastComponentDirectoryPartAndTrimming) {
  struct {
    const char *name;
    std::size_t last_offset;  // where final_component points
    const char *directory;
    std::size_t directory_length;
    const char *trimmed;
  } const cases[] = {
      {"", 0, ".", 0, ""},
      {"a", 0, ".", 0, "a"},
      {"a/", 0, ".", 0, "a"},
      {"/", 0, "/", 1, "/"},
      {"//", 1, "/", 1, "//"},
      {"///", 2, "/", 1, "///"},
      {"/a", 1, "/", 1, "/a"},
      {"//a", 2, "/", 1, "//a"},
      {"/a/", 1, "/", 1, "/a"},
      {"a/b", 2, "a", 1, "a/b"},
      {"a//b//", 3, "a", 1, "a//b"},
      {"/usr/lib/", 5, "/usr", 4, "/usr/lib"},
      {"./a", 2, ".", 1, "./a"},
      {"../", 0, ".", 0, ".."},
      {"a/./b/..", 6, "a/./b", 5, "a/./b/.."},  // nothing is resolved
      {"a//b//c", 6, "a//b", 4, "a//b//c"},     // nor collapsed inside
      {"x/\n\x7f/", 2, "x", 1, "x/\n\x7f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    auto name = exact_copy(c.name);
    // The pointer to char picks the inline overload and the const pointer below picks the function
    // it wraps, so both are covered.
    EXPECT_EQ(final_component(name.get()), name.get() + c.last_offset);
    const char *const_name = name.get();
    EXPECT_EQ(final_component(const_name), const_name + c.last_offset);
    EXPECT_EQ(directory_part_length(name.get()), c.directory_length);
    owned_text directory(directory_part(name.get()));
    EXPECT_STREQ(directory.get(), c.directory);
    // Trimming comes last because it writes into the copy that the checks above read. For "a//b//"
    // the last component starts at offset 3 and keeps one character, so a zero lands at offset 4
    // and the inner double slash survives.
    trim_trailing_slashes(name.get());
    EXPECT_STREQ(name.get(), c.trimmed);
  }
}

// The count stops at 1, so "///" gives 1 rather than 0, while "" has nothing to keep and gives 0.
TEST(FileNames, LengthWithoutTrailingSlashes) {
  struct {
    const char *name;
    std::size_t length;
  } const cases[] = {
      {"", 0},  {"/", 1},    {"//", 1},   {"///", 1},   {"b/", 1},
      {"b", 1}, {"ab//", 2}, {"/a/b", 4}, {"/a/b/", 4}, {"a//b", 4},
  };
  for (const auto &c : cases)
    EXPECT_EQ(length_without_trailing_slashes(exact_copy(c.name).get()), c.length) << c.name;
}

// Only the seam between the two parts is adjusted. In "a/" + "/b" the name's slash overwrites the
// directory's; in "a" + "//b" the name already brings a slash, so none is added and both of its
// own stay. An empty directory gets no slash at all, which keeps "" + "b" relative.
TEST(FileNames, JoinFileNames) {
  struct {
    const char *directory, *name, *joined;
  } const cases[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"},   {"a", "/b", "a/b"},   {"a/", "/b", "a/b"},
      {"a", "b//", "a/b"}, {"", "b", "b"},       {"", "b//", "b"},     {"/", "b", "/b"},
      {"/", "/b", "/b"},   {"a//", "b", "a//b"}, {"a", "//b", "a//b"}, {"a", "", "a/"},
      {"", "", ""},        {"", "/", "/"},       {"a", "/", "a/"},     {"d/x", "y/z/", "d/x/y/z"},
  };
  for (const auto &c : cases) {
    auto directory = exact_copy(c.directory);
    auto name = exact_copy(c.name);
    owned_text joined(join_file_names(directory.get(), name.get()));
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined.get(), c.joined) << '"' << c.directory << "\" + \"" << c.name << '"';
  }
}

TEST(FileNames, JoinReportsExhaustionByNull) {
  if (!allocation_faults::available()) GTEST_SKIP() << "the allocator cannot be replaced";
  // join_file_names allocates once, so failing the first call hits exactly that allocation.
  allocation_faults::scope allocations(1);
  char *joined = join_file_names("dir", "name");
  // Stopping before the checks keeps allocations made by the test framework out of the count; it
  // is also what sets the result failed() reports.
  allocations.stop();
  EXPECT_TRUE(allocations.failed());
  EXPECT_EQ(joined, nullptr);
}

class NamesSameEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer glibc allocates one of the needed size, which is why it is released with
    // free below.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    start_ = cwd;
    std::free(cwd);
    testkit::make_dir(dir_ / "d1");
    testkit::make_dir(dir_ / "d2");
    testkit::make_dir(dir_ / "d1/sub");
    testkit::write_file(dir_ / "d1/x", "x");
    testkit::make_symlink("d1", dir_ / "link");
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // The working directory belongs to the whole process, so it is put back for later tests. This
  // runs before dir_ is destroyed, while the tree is still the current directory.
  void TearDown() override { ASSERT_EQ(chdir(start_.c_str()), 0); }
  std::string start_;
  testkit::temp_dir dir_;
};

// Equal last components are only half the answer: "d1/x" and "d2/x" pass that comparison and are
// told apart by the inodes of d1 and d2. For "/" and "//" the last component is one slash and the
// directory part is "/" on both sides.
TEST_F(NamesSameEntry, ComparesLastComponentsAndDirectoryIdentity) {
  const std::string root = dir_.path();
  struct {
    std::string a, b;
    bool same;
  } const cases[] = {
      {"d1/x", "d1/x", true},
      {"d1/x", "d1/x/", true},
      {"d1/x", "d1//x//", true},
      {"d1/x", "link/x", true},  // the directory through a symbolic link
      {"d1/x", "d1/./x", true},
      {"d1/x", "d1/sub/../x", true},
      {"d1/x", root + "/d1/x", true},
      {"x", "./x", true},
      {"x", root + "/x", true},
      {"d1/x", "d2/x", false},
      {"d1/x", "d1/y", false},
      {"d1/x", "d1/xx", false},
      {"d1", "d1/sub/..", false},  // different last components
      {"/", "//", true},
      // Entries that do not exist still have a name in a directory.
      {"d2/none", "d2/none/", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(names_same_entry(c.a.c_str(), c.b.c_str()), c.same) << c.a << " vs " << c.b;
}

TEST_F(NamesSameEntry, DifferentLastComponentsNeedNoFileSystem) {
  // A directory part that does not exist would end the program if it were
  // examined.
  EXPECT_FALSE(names_same_entry("missing/x", "missing/y"));
  EXPECT_FALSE(names_same_entry("missing/x", "elsewhere/x/y"));
  // An empty name has a last component of length 0 against 1 for "x", so the lengths alone settle
  // it before any directory is examined.
  EXPECT_FALSE(names_same_entry("", "missing/x"));
}

TEST_F(NamesSameEntry, UnexaminableDirectoryEndsTheProgram) {
  EXPECT_EXIT(names_same_entry("missing/x", "d1/x"), testing::ExitedWithCode(1),
              ": `missing': No such file or directory\n$");
  // The first directory, d1, is examined without trouble, so this reaches the failure branch for
  // the second name. d1/x is a regular file, hence the different system error.
  EXPECT_EXIT(names_same_entry("d1/x", "d1/x/nothere/x"), testing::ExitedWithCode(1),
              ": `d1/x/nothere': Not a directory\n$");
  // Quoted, so that control bytes in the name cannot reach the terminal.
  EXPECT_EXIT(names_same_entry("no such/x", "d1/x"), testing::ExitedWithCode(1),
              ": `no such': No such file or directory\n$");
  // The pattern passes through C string and regular expression escaping, so four backslashes here
  // match one in the output: the escape byte must appear as the text \033 and the bell as \a.
  EXPECT_EXIT(names_same_entry("bad\033]0;x\a/x", "d1/x"), testing::ExitedWithCode(1),
              ": `bad\\\\033]0;x\\\\a': No such file or directory\n$");
}

TEST_F(NamesSameEntry, UnsearchableDirectoryEndsTheProgramForAnUnprivilegedUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop privileges";
  testkit::make_dir(dir_ / "locked", 0700);
  testkit::make_dir(dir_ / "locked/inner");
  const std::string locked_inner = dir_ / "locked/inner";
  // Root may search anything.
  EXPECT_TRUE(names_same_entry((locked_inner + "/x").c_str(), (locked_inner + "/./x").c_str()));
  // Privileges are dropped inside the child only, so the test process stays root. Statuses 3 and 0
  // mark a failed drop and an unexpected return; neither matches the expected 1, so both fail the
  // test.
  EXPECT_EXIT(
      {
        if (!testkit::drop_privileges()) {
          std::fputs("cannot drop privileges\n", stderr);
          std::_Exit(3);
        }
        names_same_entry((locked_inner + "/x").c_str(), "d1/x");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), ": `" + locked_inner + "': Permission denied\n$");
}

}  // namespace
