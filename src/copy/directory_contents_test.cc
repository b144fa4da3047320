/*
 * Checks the listing of a directory's names and the copying of its entries against real temporary
 * directories. The listing tests call the reader directly and free what it returns. The copying
 * tests run in a child, which hands back a result string and its standard error, while the files
 * it made are examined afterwards from the parent.
 */
#include "copy/directory_contents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"

namespace {

using engine_test::tree_settings;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// Unpacks the reader's format: "a", NUL, "bc", NUL, NUL gives {"a", "bc"}. A null list would be
// dereferenced, so callers assert on it first.
std::vector<std::string> list_of(const char *names) {
  std::vector<std::string> list;
  for (const char *name = names; *name != '\0'; name += std::strlen(name) + 1)
    list.emplace_back(name);
  return list;
}

TEST(ReadDirectoryNames, EmptyDirectoryGivesAnEmptyList) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  char *names = read_directory_names((dir / "d").c_str());
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], '\0');
  std::free(names);
}

TEST(ReadDirectoryNames, EveryNameButDotAndDotDotInStreamOrder) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  // Enough long names to outgrow the first buffers several times.
  std::set<std::string> made = {".a", "..b", "..."};
  // The names run from 41 bytes (i = 0) to 101 (i = 59), over 4300 bytes in all with their NULs;
  // the number at the end keeps them distinct.
  for (int i = 0; i < 60; ++i) made.insert(std::string(40 + i, 'a' + i % 26) + std::to_string(i));
  for (const std::string &name : made) write_file(dir / "d/" + name, "");

  // The directory is not changed between the two readings, so both should meet the names in the
  // same order.
  std::vector<std::string> stream_order;
  DIR *stream = opendir((dir / "d").c_str());
  while (const dirent *entry = readdir(stream))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      stream_order.emplace_back(entry->d_name);
  closedir(stream);

  char *names = read_directory_names((dir / "d").c_str());
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(list_of(names), stream_order);
  std::vector<std::string> got = list_of(names);
  // Compared with what was made as well, so that two readings missing the same name cannot pass.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), made);
  std::free(names);
}

TEST(ReadDirectoryNames, FailuresKeepTheError) {
  temp_dir dir;
  write_file(dir / "f", "");
  errno = 0;
  EXPECT_EQ(read_directory_names((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_directory_names((dir / "f").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(CopyDirectoryContents, FailingEntriesDoNotStopTheOthers) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/a", "a");
  write_file(dir / "d/b", "b");
  testkit::make_dir(dir / "d/sub");
  testkit::make_dir(dir / "e");
  // Makes exactly one entry fail, since a directory cannot replace this file; the others must
  // arrive wherever "sub" falls in stream order.
  write_file(dir / "e/sub", "a file in the way");
  copy_settings co = tree_settings();
  // Following is meant for arguments only, so entries need another status reader than the one set
  // here.
  co.link_following = FOLLOW_ARGUMENTS;
  co.status_reader = status_follow;
  testkit::make_symlink("a", dir / "d/link");

  auto child = engine_test::in_child([&]() {
    open_copy_table();
    struct stat st;
    stat((dir / "d").c_str(), &st);
    // The chain must already hold the directory being copied, here as its outermost member.
    const ancestor_entry self{nullptr, st.st_ino, st.st_dev};
    int nested = 0;
    int result = copy_directory_contents((dir / "d").c_str(), (dir / "e").c_str(), 0, &st, &self,
                                         &co, &nested);
    // The caller's record is never changed.
    return std::to_string(result) + " " + std::to_string(nested) + " " +
           (co.status_reader == status_follow ? "follow" : "changed");
  });
  EXPECT_EQ(child.report, "-1 0 follow");
  EXPECT_EQ(child.err, "install: cannot overwrite non-directory " + q(dir / "e/sub") +
                           " with directory " + q(dir / "d/sub") + "\n");
  EXPECT_EQ(read_file(dir / "e/a"), "a");
  EXPECT_EQ(read_file(dir / "e/b"), "b");
  // Below the argument the link is copied as a link.
  EXPECT_TRUE(S_ISLNK(testkit::lstat_of(dir / "e/link").st_mode));
}

TEST(CopyDirectoryContents, UnreadableDirectoryIsReported) {
  temp_dir dir;
  testkit::make_dir(dir / "e");
  copy_settings co = tree_settings();
  auto child = engine_test::in_child([&]() {
    // No entry is reached when the listing fails, so a zeroed status and no ancestors will do.
    struct stat st {};
    int nested = 0;
    return std::to_string(copy_directory_contents((dir / "missing").c_str(), (dir / "e").c_str(), 0,
                                                  &st, nullptr, &co, &nested));
  });
  EXPECT_EQ(child.report, "-1");
  EXPECT_EQ(child.err,
            "install: cannot access " + q(dir / "missing") + ": No such file or directory\n");
}

TEST(CopyDirectoryContents, EmptyDirectoryCopiesNothing) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  testkit::make_dir(dir / "e");
  copy_settings co = tree_settings();
  auto child = engine_test::in_child([&]() {
    struct stat st;
    stat((dir / "d").c_str(), &st);
    int nested = 0;
    return std::to_string(copy_directory_contents((dir / "d").c_str(), (dir / "e").c_str(), 0, &st,
                                                  nullptr, &co, &nested));
  });
  EXPECT_EQ(child.report, "0");
  EXPECT_EQ(child.err, "");
}

}  // namespace
