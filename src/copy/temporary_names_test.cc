// Temporary names: their form, files and directories made under them for
// the process alone, names given to a file made without one, second names,
// and the paths and reports of names beside a destination.
#include "copy/temporary_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entries;
using testkit::lstat_of;
using testkit::q;
using testkit::temp_dir;

TEST(TemporaryNames, AreThePrefixAndTenLettersOrDigitsEachTimeAnother) {
  // The class 0-9a-v is the whole alphabet of 32 letters, one for each five bits of the random
  // word; regex_match takes the entire string, so a name that is too short or too long fails as
  // well.
  const std::regex form("\\.brindle-[0-9a-v]{10}");
  std::set<std::string> seen;
  temporary_name name;
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    choose_temporary_name(name, attempt);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  // The buffer is the same on each pass, so the attempt number is what sets these names apart. Ten
  // letters carry 50 bits, which makes a repeat among 100 names very unlikely, though not
  // impossible.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(temporary_name_attempts));
}

TEST(TemporaryNames, FilesAndDirectoriesMadeUnderThemAreTheProcesssAlone) {
  temp_dir dir;
  const int directory = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  temporary_name file_name, directory_name;
  const int fd = create_temporary_file(directory, file_name);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char byte = 'x';
  EXPECT_EQ(write(fd, &byte, 1), 1) << "open for writing";
  // pread takes its own offset, so the byte just written is read back without a seek.
  EXPECT_EQ(pread(fd, &byte, 1, 0), 1) << "and for reading";
  close(fd);
  ASSERT_EQ(create_temporary_directory(directory, directory_name), 0);
  close(directory);
  const struct stat file = lstat_of(dir / file_name);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  const struct stat made = lstat_of(dir / directory_name);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  // The file and the directory are the only entries: making them leaves nothing else behind.
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A file made without a name gets one by a link, which never replaces
// what is there; under a free temporary name, it gets one that is free.
TEST(TemporaryNames, AFileWithoutANameIsLinkedOnlyWhereTheNameIsFree) {
  temp_dir dir;
  const int directory = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // O_TMPFILE makes an inode with no entry in the directory. O_EXCL must stay out of these flags,
  // since with it the file could never be linked.
  const int fd = openat(directory, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) GTEST_SKIP() << "no files without a name here: " << std::strerror(errno);
  testkit::write_file(dir / "taken", "another's\n");
  errno = 0;
  // Whether the link goes through the descriptor or falls back to /proc/self/fd, a taken name ends
  // in EEXIST, and the file stays free to be linked below.
  EXPECT_EQ(link_unnamed(fd, directory, "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testkit::read_file(dir / "taken"), "another's\n");
  ASSERT_EQ(link_unnamed(fd, directory, "mine"), 0);
  temporary_name name;
  ASSERT_EQ(link_under_temporary_name(fd, directory, name), 0);
  struct stat own;
  // Taken after both links and before the close: the count starts at 0 for an unnamed file, so 2
  // shows that each successful link added one and the refused one none.
  ASSERT_EQ(fstat(fd, &own), 0);
  close(fd);
  close(directory);
  EXPECT_EQ(lstat_of(dir / "mine").st_ino, own.st_ino);
  EXPECT_EQ(lstat_of(dir / name).st_ino, own.st_ino);
  EXPECT_EQ(own.st_nlink, 2u);
}

TEST(TemporaryNames, ASecondNameIsALinkToTheSameFile) {
  temp_dir dir;
  testkit::write_file(dir / "old", "old\n");
  const int directory = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  temporary_name name;
  ASSERT_EQ(link_to_temporary_name(directory, "old", name), 0);
  close(directory);
  EXPECT_EQ(lstat_of(dir / name).st_ino, lstat_of(dir / "old").st_ino);
  EXPECT_EQ(lstat_of(dir / "old").st_nlink, 2u);
}

TEST(TemporaryNames, PathsBesideTheDestinationStopAtTheLimit) {
  char path[PATH_MAX];
  // The 9 bytes are "some/dir/" with its slash; path_beside puts no slash between directory and
  // name.
  ASSERT_EQ(path_beside(path, "some/dir/dest", 9, ".brindle-x"), 0);
  EXPECT_STREQ(path, "some/dir/.brindle-x");
  ASSERT_EQ(path_beside(path, "dest", 0, ".brindle-x", "dest"), 0);
  EXPECT_STREQ(path, ".brindle-x/dest");
  // PATH_MAX - 11 letters and the 10 characters of "/.brindle-" make PATH_MAX - 1, which leaves
  // room for just the terminating zero. One more letter gives a length of PATH_MAX and is refused.
  // The slash is part of the name here because the directory length passed leaves it out.
  const std::string directory(PATH_MAX - 11, 'd');
  const std::string to_name = directory + "/dest";
  ASSERT_EQ(path_beside(path, to_name.c_str(), directory.size(), "/.brindle-"), 0);
  errno = 0;
  EXPECT_EQ(path_beside(path, to_name.c_str(), directory.size(), "/.brindle-x"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// What is left is named by its path beside the destination, or by its own
// name where that path would be too long to show.
TEST(TemporaryNames, ALeftoverIsReportedWhereItIs) {
  const std::string long_directory(PATH_MAX, 'd');
  auto r = engine_test::in_child([&]() -> std::string {
    errno = EBUSY;
    report_leftover("dir/dest", 4, ".brindle-x");
    // The path does not fit this time, and path_beside sets errno to ENAMETOOLONG; the message
    // still has to say EPERM, so report_leftover must save errno before it builds the path.
    errno = EPERM;
    report_leftover((long_directory + "/dest").c_str(), long_directory.size() + 1, ".brindle-y");
    return "";
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.err, "install: cannot remove " + q("dir/.brindle-x") + ": " + std::strerror(EBUSY) +
                       "\ninstall: cannot remove " + q(".brindle-y") + ": " + std::strerror(EPERM) +
                       "\n");
}

// Where /proc/self/fd gives descriptors their paths, a file made without a
// name can always be given one.
TEST(TemporaryNames, FilesWithoutANameAreUsedWhereTheyCanBeLinked) {
  temp_dir dir;
  // The answer about linking is kept for the life of a process, so it is asked in a child, where
  // it cannot affect other tests.
  auto r = engine_test::in_child([&]() -> std::string {
    const int directory = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = openat(directory, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) return "no unnamed files";
    // Before the first file is asked about, the answer is still -1, which counts as usable; the
    // same call further down reads the recorded 1.
    std::string report = unnamed_files_usable() ? "usable" : "unusable";
    report += descriptor_paths_available() ? " paths" : " no paths";
    report += unnamed_file_linkable(fd, directory) ? " linkable" : " not linkable";
    report += unnamed_files_usable() ? " usable" : " unusable";
    return report;
  });
  ASSERT_TRUE(r.exited) << r.err;
  if (r.report == "no unnamed files") GTEST_SKIP() << "no files without a name here";
  if (!testkit::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  EXPECT_EQ(r.report, "usable paths linkable usable");
  // Asking gives the file no name, so it vanishes with its last descriptor and the directory stays
  // empty.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{}));
}

}  // namespace
