// The moves of a replacement: the new file into the destination's place,
// with the old one under its backup name (a simple one replacing the one
// before, a numbered one passing over numbers taken), or with nothing to
// back up; an old file put back; what each says when it cannot.
#include "copy/backup_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/diagnostics.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entries;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// A destination dir/dest, an old file there and the new one beside it as
// dir/new; each move runs in a child, which says what it gave back.
class BackupMoves : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dest(), "old\n");
    write_file(dir_ / "new", "new\n");
  }
  std::string dest() const { return dir_ / "dest"; }

  // Runs `move` on the site with the backup name dir/`backup`; the report
  // is what it returned, then the backup name it ends with.
  engine_test::child_outcome in_site(
      const std::string &backup,
      const std::function<std::string(const backup_site &, owned_text &)> &move) {
    return engine_test::in_child([&]() -> std::string {
      const int directory = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (directory < 0) return "no directory";
      const std::string to_name = dest();
      const backup_site site{directory, to_name.c_str(), dir_.path().size() + 1};
      owned_text name(strdup_or_die((dir_ / backup).c_str()));
      const std::string report = move(site, name);
      return report + " " + (name.get() + site.skip);
    });
  }
  engine_test::child_outcome replace(const std::string &backup, bool numbered) {
    return in_site(backup, [&](const backup_site &site, owned_text &name) {
      bool made = false;
      const replace_outcome outcome =
          replace_with_backup(site, site.directory_fd, "new", name, numbered, true, false, &made);
      return std::to_string(static_cast<int>(outcome)) + " " + (made ? "made" : "none");
    });
  }

  temp_dir dir_;
};

const std::string replaced = std::to_string(static_cast<int>(replace_outcome::replaced));
const std::string refused = std::to_string(static_cast<int>(replace_outcome::refused));

TEST_F(BackupMoves, ASimpleBackupReplacesTheOneBefore) {
  write_file(dir_ / "dest~", "older\n");
  auto r = replace("dest~", false);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, replaced + " made dest~");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dest()), "new\n");
  EXPECT_EQ(read_file(dir_ / "dest~"), "old\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "dest~"}));
}

// A number the directory did not show, or that another run took since, is
// passed over for the next.
TEST_F(BackupMoves, ANumberedBackupPassesOverNumbersTaken) {
  write_file(dir_ / "dest.~1~", "first\n");
  write_file(dir_ / "dest.~2~", "second\n");
  auto r = replace("dest.~1~", true);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, replaced + " made dest.~3~");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dest()), "new\n");
  EXPECT_EQ(read_file(dir_ / "dest.~1~"), "first\n");
  EXPECT_EQ(read_file(dir_ / "dest.~2~"), "second\n");
  EXPECT_EQ(read_file(dir_ / "dest.~3~"), "old\n");
}

// A numbered name that cannot say a higher number is never made to
// replace the backup there: the destination stays, and so does the new
// file, for its owner to remove.
TEST_F(BackupMoves, ANumberedBackupThatCannotGrowIsRefused) {
  write_file(dir_ / "dest.~2147483647~", "last\n");
  auto r = replace("dest.~2147483647~", true);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, refused + " none dest.~2147483647~");
  EXPECT_EQ(r.err, "install: cannot backup " + q(dest()) + ": File exists\n");
  EXPECT_EQ(read_file(dest()), "old\n");
  EXPECT_EQ(read_file(dir_ / "new"), "new\n");
  EXPECT_EQ(read_file(dir_ / "dest.~2147483647~"), "last\n");
}

// With nothing under the destination's name any more, the new file takes
// it and no backup is made.
TEST_F(BackupMoves, NothingToBackUpLeavesTheNameToTheNewFile) {
  for (const bool numbered : {false, true}) {
    SCOPED_TRACE(numbered ? "numbered" : "simple");
    unlink(dest().c_str());
    write_file(dir_ / "new", "new\n");
    auto r = replace(numbered ? "dest.~1~" : "dest~", numbered);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.report, replaced + " none " + (numbered ? "dest.~1~" : "dest~"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dest()), "new\n");
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest"}));
  }
}

TEST_F(BackupMoves, RenameIntoPlaceReplacesOrSaysWhatItCouldNot) {
  auto rename_new = [&](const char *name, bool dest_existed) {
    return in_site("unused", [&](const backup_site &site, owned_text &) {
      return std::to_string(
          static_cast<int>(rename_into_place(site, site.directory_fd, name, dest_existed)));
    });
  };
  auto r = rename_new("new", true);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, replaced + " unused");
  EXPECT_EQ(read_file(dest()), "new\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest"}));

  for (const bool dest_existed : {true, false}) {
    r = rename_new("gone", dest_existed);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.report, refused + " unused");
    EXPECT_EQ(
        r.err,
        "install: " + std::string(dest_existed ? "cannot remove " : "cannot create regular file ") +
            q(dest()) + ": No such file or directory\n");
    EXPECT_EQ(read_file(dest()), "new\n");
  }
}

TEST_F(BackupMoves, ABackupIsMadeOrThereWasNothingToBackUp) {
  auto back_up = [&](const std::string &backup) {
    return in_site(backup, [&](const backup_site &site, owned_text &name) {
      bool made = false;
      const int result = make_reported_backup(site, name, false, &made);
      return std::to_string(result) + (made ? " made" : " none");
    });
  };
  auto r = back_up("dest~");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, "0 made dest~");
  EXPECT_EQ(read_file(dir_ / "dest~"), "old\n");
  EXPECT_FALSE(testkit::exists(dest()));

  r = back_up("dest~");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, "0 none dest~");
  EXPECT_EQ(r.err, "");

  write_file(dest(), "old\n");
  testkit::make_dir(dir_ / "taken");
  write_file(dir_ / "taken/inside", "x");
  r = back_up("taken");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.report, "1 none taken");
  EXPECT_EQ(r.err, "install: cannot backup " + q(dest()) + ": Is a directory\n");
  EXPECT_EQ(read_file(dest()), "old\n");
}

TEST_F(BackupMoves, ABackupPutBackIsAnnouncedOrItsFailureReported) {
  ASSERT_EQ(rename(dest().c_str(), (dir_ / "dest~").c_str()), 0);
  auto put_back = [&](bool announce) {
    return in_site("dest~", [&](const backup_site &site, owned_text &name) {
      put_backup_back(site, name.get(), announce);
      return std::string("back");
    });
  };
  auto r = put_back(true);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.out, q(dir_ / "dest~") + " -> " + q(dest()) + " (unbackup)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dest()), "old\n");

  r = put_back(false);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot un-backup " + q(dest()) + ": No such file or directory\n");
  EXPECT_EQ(read_file(dest()), "old\n");
}

}  // namespace
