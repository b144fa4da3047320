// install on a file system that runs out of space, a small tmpfs mounted by
// the test: the destination is named with the system's text for a full
// device, a backup made before the failure is put back, the sources stay
// intact and the other operands are still handled.
#include <gtest/gtest.h>

#include <string>

#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using faults::install;
using testkit::exists;
using testkit::mode_of;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

const std::string big(1 << 20, 'x');  // far more than the small file system holds

class OutOfSpace : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    testkit::make_dir(dir_ / "small");
    fs_ = std::make_unique<testkit::scoped_tmpfs>(dir_ / "small", options());
    ASSERT_TRUE(fs_->mounted()) << fs_->error();
    write_file(dir_ / "big", big);
  }
  virtual std::string options() const { return "64k"; }
  std::string at(const std::string &name) const { return dir_ / name; }

  temp_dir dir_;
  std::unique_ptr<testkit::scoped_tmpfs> fs_;
};

TEST_F(OutOfSpace, NewDestinationIsReportedAndNotPresentedAsInstalled) {
  auto r = install({"-m", "644", at("big"), at("small/dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("writing " + q(at("small/dst")) + ": No space left on device"));
  EXPECT_EQ(read_file(at("big")), big);
  // Nothing is left of the copy that did not fit.
  EXPECT_EQ(install_test::entries(at("small")), std::vector<std::string>{});
}

TEST_F(OutOfSpace, TheOldDestinationAndItsBackupsStayAsTheyWere) {
  for (const char *backup : {"", "--backup=simple", "--backup=numbered"}) {
    SCOPED_TRACE(backup);
    write_file(at("small/dst"), "old contents", 0640);
    const ino_t old_inode = testkit::lstat_of(at("small/dst")).st_ino;
    std::vector<std::string> args = {"-v", at("big"), at("small/dst")};
    if (*backup != '\0') args.insert(args.begin(), backup);
    auto r = install(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, diagnostic("writing " + q(at("small/dst")) + ": No space left on device"));
    // No backup was made, so none is announced or put back.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(at("small/dst")), "old contents");
    EXPECT_EQ(mode_of(at("small/dst")), 0640u);
    EXPECT_EQ(testkit::lstat_of(at("small/dst")).st_ino, old_inode);
    EXPECT_EQ(install_test::entries(at("small")), std::vector<std::string>{"dst"});
    EXPECT_EQ(read_file(at("big")), big);
  }
}

TEST_F(OutOfSpace, OtherOperandsAreStillInstalled) {
  write_file(at("first"), "first file\n");
  write_file(at("empty"), "");
  testkit::make_dir(at("small/dir"));
  auto r = install({at("first"), at("big"), at("empty"), at("small/dir")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("writing " + q(at("small/dir/big")) + ": No space left on device"));
  EXPECT_EQ(read_file(at("small/dir/first")), "first file\n");
  EXPECT_EQ(mode_of(at("small/dir/first")), 0755u);
  // Needs no data block, so it fits even now.
  EXPECT_EQ(read_file(at("small/dir/empty")), "");
  EXPECT_EQ(mode_of(at("small/dir/empty")), 0755u);
  faults::expect_not_presented_as_installed(at("small/dir/big"));
  EXPECT_EQ(read_file(at("big")), big);
}

// A file system out of inodes: directories cannot be made.
class OutOfInodes : public OutOfSpace {
 protected:
  std::string options() const override { return "1m,nr_inodes=3"; }
};

TEST_F(OutOfInodes, DirectoryCreationStopsAndTheNextOperandGoesOn) {
  // The root directory takes one inode, a and a/b the other two.
  auto r = install({"-d", "-v", at("small/a/b/c"), at("elsewhere")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("creating directory " + q(at("small/a"))) +
                       diagnostic("creating directory " + q(at("small/a/b"))) +
                       diagnostic("cannot create directory " + q(at("small/a/b/c")) +
                                  ": No space left on device") +
                       diagnostic("creating directory " + q(at("elsewhere"))));
  EXPECT_TRUE(testkit::stat_of(at("small/a/b")).st_mode & S_IFDIR);
  EXPECT_FALSE(exists(at("small/a/b/c")));
  EXPECT_EQ(mode_of(at("elsewhere")), 0755u);
}

TEST_F(OutOfInodes, LeadingDirectoriesThatCannotBeMadeInstallNothing) {
  write_file(at("src"), "data");
  auto r = install({"-D", at("src"), at("small/a/b/c/dst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("cannot create directory " + q(at("small/a/b/c")) +
                              ": No space left on device"));
  EXPECT_FALSE(exists(at("small/a/b/c")));
  EXPECT_EQ(read_file(at("src")), "data");
}

}  // namespace
