/*
 * Checks the same-file decision at two levels. A table passes pairs of names straight to
 * check_same_file and compares its verdict and both output flags; the remaining tests run whole
 * copies through run_copy and look at the exit result, the message and what is left on disk. Both
 * levels start from the small directory of hard and symbolic links that the fixture builds, and
 * settings_for supplies the modes that steer the decision down its different branches.
 */
#include "copy/same_file.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"

namespace {

using engine_test::install_settings;
using engine_test::run_copy;
using testkit::q;
using testkit::temp_dir;
using testkit::write_file;

enum class variant { install, install_backups, move, nofollow, hard_link };

// Backups and hard linking are changes to the install settings, while moving and not following
// start from the tree settings. In the move case that assignment must come before move_instead is
// set, because it overwrites the whole struct.
copy_settings settings_for(variant v) {
  copy_settings co = install_settings();
  switch (v) {
    case variant::install:
      break;
    case variant::install_backups:
      co.backup_type = backup_type::simple;
      break;
    case variant::move:
      co = engine_test::tree_settings();
      co.move_instead = 1;
      break;
    case variant::nofollow:
      co = engine_test::tree_settings();
      break;
    case variant::hard_link:
      co.hard_link_instead = 1;
      co.remove_dest_first = 0;
      break;
  }
  return co;
}

// In one directory: f with a second hard link h, an unrelated file g, the
// symbolic links lf and lf2 to f, and a directory d.
class SameFile : public ::testing::Test {
 protected:
  // The second name h gives f a link count of 2, which the move branch of check_same_file requires
  // (st_nlink > 1). The symbolic links hold the relative target "f", resolved in their own
  // directory, and d exists so that "d/../f" can spell f another way.
  void SetUp() override {
    testkit::write_file(dir / "f", "f data");
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "h").c_str()), 0);
    testkit::write_file(dir / "g", "g data");
    testkit::make_symlink("f", dir / "lf");
    testkit::make_symlink("f", dir / "lf2");
    testkit::make_dir(dir / "d");
  }
  // GoogleTest builds a new fixture object for each test, so one test may replace or remove files
  // without disturbing the next.
  temp_dir dir;
};

// One row of the table: source and dest are names relative to the fixture directory, and the last
// three fields are the expected return value and output flags. A false verdict means refusal; what
// labels a failing row.
struct matrix_case {
  const char *what;
  variant settings;
  const char *source;
  const char *dest;
  bool verdict;
  bool already_done;
  bool remove_source_name;
};

// Example: moving f onto h finds one inode with two links under different names, so the verdict is
// true with both flags set. Moving f onto f has the same inode and count, but names_same_entry
// holds, so control falls through to the refusal.
TEST_F(SameFile, Matrix) {
  const matrix_case cases[] = {
      {"one entry named twice", variant::install, "f", "f", false, false, false},
      {"one entry written two ways", variant::install, "f", "d/../f", false, false, false},
      {"one entry named twice, backups", variant::install_backups, "f", "f", false, false, false},
      {"destination another hard link", variant::install, "f", "h", true, false, false},
      {"destination another hard link, backups", variant::install_backups, "f", "h", true, false,
       false},
      {"destination a link to the source", variant::install, "f", "lf", true, false, false},
      {"destination a link to the source, backups", variant::install_backups, "f", "lf", true,
       false, false},
      {"source a link to the destination", variant::install, "lf", "f", false, false, false},
      {"source a link to the destination, backups", variant::install_backups, "lf", "f", false,
       false, false},
      {"source a link to another name of the destination, backups", variant::install_backups, "lf",
       "h", false, false, false},
      {"two links to one file", variant::install, "lf", "lf2", true, false, false},
      {"different files", variant::install, "f", "g", true, false, false},
      {"different files, backups", variant::install_backups, "f", "g", true, false, false},
      {"moving onto another hard link", variant::move, "f", "h", true, true, true},
      {"moving a file onto itself", variant::move, "f", "f", false, false, false},
      {"moving onto a link to the source", variant::move, "f", "lf", true, false, false},
      {"not following: two distinct links", variant::nofollow, "lf", "lf2", true, false, false},
      {"not following: one link named twice", variant::nofollow, "lf", "./lf", false, false, false},
      {"not following: destination leads to the source", variant::nofollow, "f", "lf", false, false,
       false},
      {"not following: hard links", variant::nofollow, "f", "h", false, false, false},
      {"not following: different files", variant::nofollow, "f", "g", true, false, false},
      {"hard link wanted and already there", variant::hard_link, "f", "h", true, true, false},
      {"hard link wanted, one name", variant::hard_link, "f", "f", true, true, false},
  };
  for (const matrix_case &c : cases) {
    copy_settings co = settings_for(c.settings);
    std::string source = dir / c.source, dest = dir / c.dest;
    struct stat source_st, dest_st;
    // The statuses must come from the settings' own reader, since check_same_file looks at
    // status_reader to decide whether they already describe the links themselves or whether it
    // must call lstat.
    ASSERT_EQ(co.status_reader(source.c_str(), &source_st), 0) << c.what;
    ASSERT_EQ(co.status_reader(dest.c_str(), &dest_st), 0) << c.what;
    // Starting from true shows that both flags are cleared on entry: a row expecting false would
    // fail if they were left untouched.
    bool already_done = true, remove_source_name = true;
    bool verdict = check_same_file(source.c_str(), &source_st, dest.c_str(), &dest_st, &co,
                                   &already_done, &remove_source_name);
    EXPECT_EQ(verdict, c.verdict) << c.what;
    EXPECT_EQ(already_done, c.already_done) << c.what;
    EXPECT_EQ(remove_source_name, c.remove_source_name) << c.what;
  }
}

TEST_F(SameFile, CopyOntoItselfIsRefusedAndLeavesTheFileWhole) {
  for (variant v : {variant::install, variant::install_backups, variant::nofollow}) {
    auto run = run_copy(settings_for(v), dir / "f", dir / "d/../f");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.result(), 1);
    EXPECT_EQ(run.err,
              "install: " + q(dir / "f") + " and " + q(dir / "d/../f") + " are the same file\n");
    EXPECT_EQ(testkit::read_file(dir / "f"), "f data");
    // The refusal has to come before the backup rename, which would otherwise take away the very
    // file to be copied.
    EXPECT_FALSE(testkit::exists(dir / "f~"));
  }
}

TEST_F(SameFile, SourceLinkOntoItsTargetIsRefused) {
  auto run = run_copy(install_settings(), dir / "lf", dir / "f");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: " + q(dir / "lf") + " and " + q(dir / "f") + " are the same file\n");
  EXPECT_EQ(testkit::read_file(dir / "f"), "f data");
}

TEST_F(SameFile, DestinationLinkToTheSourceIsReplacedNotFollowed) {
  auto run = run_copy(install_settings(), dir / "f", dir / "lf");
  ASSERT_EQ(run.result(), 0) << run.err;
  // Reading lf gives "f data" even through the old link, so the file type is what shows that the
  // link was replaced.
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "lf").st_mode));
  EXPECT_EQ(testkit::read_file(dir / "lf"), "f data");
  EXPECT_EQ(testkit::read_file(dir / "f"), "f data");
}

TEST_F(SameFile, CopyOntoAnotherHardLinkReplacesThatName) {
  auto run = run_copy(install_settings(), dir / "f", dir / "h");
  ASSERT_EQ(run.result(), 0) << run.err;
  // Both names held the same data from the start; differing inodes prove that h became a new file.
  EXPECT_NE(testkit::lstat_of(dir / "f").st_ino, testkit::lstat_of(dir / "h").st_ino);
  EXPECT_EQ(testkit::read_file(dir / "h"), "f data");
  EXPECT_EQ(testkit::read_file(dir / "f"), "f data");
}

TEST_F(SameFile, CopyWithBackupOntoAnotherHardLinkBacksItUp) {
  copy_settings co = settings_for(variant::install_backups);
  auto run = run_copy(co, dir / "f", dir / "h");
  ASSERT_EQ(run.result(), 0) << run.err;
  // The backup is h renamed, so h~ keeps the inode it shared with f.
  EXPECT_EQ(testkit::lstat_of(dir / "f").st_ino, testkit::lstat_of(dir / "h~").st_ino);
  EXPECT_EQ(testkit::read_file(dir / "h"), "f data");
}

TEST_F(SameFile, MovingOntoAnotherHardLinkOnlyRemovesTheSourceName) {
  auto run = run_copy(settings_for(variant::move), dir / "f", dir / "h");
  ASSERT_EQ(run.result(), 0) << run.err;
  // The move counts as done although just the source name was removed, which takes the link count
  // from 2 to 1.
  EXPECT_EQ(run.calls[0].rename_done, 1);
  EXPECT_FALSE(testkit::exists(dir / "f"));
  EXPECT_EQ(testkit::read_file(dir / "h"), "f data");
  EXPECT_EQ(testkit::lstat_of(dir / "h").st_nlink, 1u);
}

TEST_F(SameFile, SourceNameThatCannotBeRemovedFailsTheMove) {
  // Root is needed to own a directory in which the unprivileged run may look up names but not
  // remove them.
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  testkit::make_dir(dir / "locked", 0755);  // root's, closed to the user
  write_file(dir / "locked/f", "f data");
  ASSERT_EQ(link((dir / "locked/f").c_str(), (dir / "locked/h").c_str()), 0);
  engine_test::run_options options;
  options.unprivileged = true;
  auto run = run_copy(settings_for(variant::move), dir / "locked/f", dir / "locked/h", options);
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.calls[0].rename_done, 0);
  EXPECT_EQ(run.err, "install: cannot remove " + q(dir / "locked/f") + ": Permission denied\n");
  // Both links remain, so the failed removal lost nothing.
  EXPECT_EQ(testkit::lstat_of(dir / "locked/h").st_nlink, 2u);
}

TEST_F(SameFile, NotFollowingCopiesOneLinkOverAnother) {
  testkit::make_symlink("g", dir / "lg");
  auto run = run_copy(settings_for(variant::nofollow), dir / "lf", dir / "lg");
  ASSERT_EQ(run.result(), 0) << run.err;
  char target[16] = {};
  // readlink returns the target's length, 1 for "f", and adds no terminator; the zeroed buffer,
  // with its last byte held back, supplies it.
  ASSERT_EQ(readlink((dir / "lg").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "f");
  EXPECT_EQ(testkit::read_file(dir / "g"), "g data");
}

// SetUp has already linked h to f, so the request succeeds silently and both names keep their
// shared inode.
TEST_F(SameFile, HardLinkAlreadyInPlaceIsDone) {
  auto run = run_copy(settings_for(variant::hard_link), dir / "f", dir / "h");
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(testkit::lstat_of(dir / "f").st_ino, testkit::lstat_of(dir / "h").st_ino);
}

}  // namespace
