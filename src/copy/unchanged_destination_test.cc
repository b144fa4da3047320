// -C: the one check of a destination against what the file is to be, on
// its own (bytes, size, mode, owner and group, the owner and group a new
// file gets, times when asked, the same inode as examined, the data read
// where it is), and through the engine: compared from the source before
// the copy, or at commit for a file a program rewrites.
#include "copy/unchanged_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/replacement.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"

namespace {

using engine_test::ending;
using engine_test::prepare_in_child;
using engine_test::replacing_settings;
using testkit::lstat_of;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

const uid_t any_owner = static_cast<uid_t>(-1);
const gid_t any_group = static_cast<gid_t>(-1);

// The check of dir/dest against the file dir/data, as finished says.
class Unchanged : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_, 0);
    write_file(data_name(), "the data\n", 0600);
    write_file(dest_name(), "the data\n", 0640);
  }
  void TearDown() override { close(directory_); }
  std::string data_name() const { return dir_ / "data"; }
  std::string dest_name() const { return dir_ / "dest"; }

  bool unchanged(const finished_file &finished, const timespec &modified = {}) const {
    const int data = open(data_name().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(data, 0);
    struct stat data_status;
    EXPECT_EQ(fstat(data, &data_status), 0);
    const bool answer = destination_is_unchanged(directory_, "dest", lstat_of(dest_name()),
                                                 finished, modified, data, data_status);
    close(data);
    return answer;
  }

  temp_dir dir_;
  int directory_ = -1;
};

TEST_F(Unchanged, EveryAttributeAndByteMustBeTheSame) {
  const finished_file same{0640, geteuid(), getegid(), false};
  EXPECT_TRUE(unchanged(same));
  EXPECT_TRUE(unchanged({0640, any_owner, any_group, false}));
  EXPECT_FALSE(unchanged({0644, any_owner, any_group, false}));
  EXPECT_FALSE(unchanged({0640, geteuid() + 1, any_group, false}));
  EXPECT_FALSE(unchanged({0640, any_owner, getegid() + 1, false}));

  write_file(dest_name(), "the Data\n", 0640);
  EXPECT_FALSE(unchanged(same)) << "other bytes";
  write_file(dest_name(), "the data!\n", 0640);
  EXPECT_FALSE(unchanged(same)) << "another size";
  write_file(dest_name(), "", 0640);
  write_file(data_name(), "", 0600);
  EXPECT_TRUE(unchanged(same)) << "both empty";
}

TEST_F(Unchanged, TheModificationTimeOnlyWhenAsked) {
  const struct stat dest = lstat_of(dest_name());
  timespec other = dest.st_mtim;
  other.tv_nsec = (other.tv_nsec + 1000) % 1000000000;
  EXPECT_TRUE(unchanged({0640, any_owner, any_group, true}, dest.st_mtim));
  EXPECT_FALSE(unchanged({0640, any_owner, any_group, true}, other));
  EXPECT_TRUE(unchanged({0640, any_owner, any_group, false}, other));
}

// Only a regular file reached without a link is compared, and only the
// file examined: another one put under the name since is not.
TEST_F(Unchanged, NoLinkNoOtherTypeAndNoOtherFileThanTheOneExamined) {
  const finished_file same{0640, any_owner, any_group, false};
  const std::string dest = dest_name();
  const struct stat examined = lstat_of(dest);
  write_file(dir_ / "twin", "the data\n", 0640);
  ASSERT_EQ(rename((dir_ / "twin").c_str(), dest.c_str()), 0);
  const int data = open(data_name().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(data, 0);
  struct stat data_status;
  ASSERT_EQ(fstat(data, &data_status), 0);
  EXPECT_FALSE(destination_is_unchanged(directory_, "dest", examined, same, {}, data, data_status));
  close(data);
  EXPECT_TRUE(unchanged(same)) << "the file under the name now";

  write_file(dir_ / "target", "the data\n", 0640);
  ASSERT_EQ(unlink(dest.c_str()), 0);
  testkit::make_symlink("target", dest);
  EXPECT_FALSE(unchanged(same)) << "a link to the same";
  ASSERT_EQ(unlink(dest.c_str()), 0);
  ASSERT_EQ(mkfifo(dest.c_str(), 0640), 0);
  EXPECT_FALSE(unchanged(same)) << "a FIFO";
}

// The data is read from its start, wherever its offset is, and the offset
// stays where it was.
TEST_F(Unchanged, TheDataIsReadWhereItIs) {
  const int data = open(data_name().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(data, 0);
  ASSERT_EQ(lseek(data, 4, SEEK_SET), 4);
  struct stat data_status;
  ASSERT_EQ(fstat(data, &data_status), 0);
  EXPECT_TRUE(destination_is_unchanged(directory_, "dest", lstat_of(dest_name()),
                                       {0640, any_owner, any_group, false}, {}, data, data_status));
  EXPECT_EQ(lseek(data, 0, SEEK_CUR), 4);
  close(data);
}

// A group left to the system is the one a new file gets: a set-group-ID
// directory's own.
TEST_F(Unchanged, AGroupLeftToTheSystemIsTheOneANewFileGets) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  ASSERT_EQ(chown(dir_.path().c_str(), static_cast<uid_t>(-1), testkit::unprivileged_gid), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 02755), 0);
  const finished_file finished{0640, any_owner, any_group, false};
  EXPECT_FALSE(unchanged(finished)) << "the process's group";
  ASSERT_EQ(chown(dest_name().c_str(), static_cast<uid_t>(-1), testkit::unprivileged_gid), 0);
  EXPECT_TRUE(unchanged(finished)) << "the directory's group";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_FALSE(unchanged(finished)) << "no longer set-group-ID";
}

// The source dir/src, to replace dir/dest with install's settings and
// announcements, unless dest is unchanged from what it would be made.
class UnchangedThroughTheEngine : public testing::Test {
 protected:
  UnchangedThroughTheEngine() : src(dir / "src"), dest(dir / "dest") {
    write_file(src, "new\n");
    co.announce_actions = true;
    request.unchanged_if = &finished;
  }

  temp_dir dir;
  const std::string src, dest;
  copy_settings co = replacing_settings();
  const finished_file finished{0640, any_owner, any_group, false};
  replacement_request request;
};

// A destination that already is the file that would be made is left
// alone without anything being written; any difference replaces it.
TEST_F(UnchangedThroughTheEngine, AnUnchangedDestinationIsLeftAlone) {
  struct unchanged_case {
    const char *name;
    std::function<void(const std::string &dest)> change;  // after making it the same
    bool left;
  };
  const unchanged_case cases[] = {
      {"the same", [](const std::string &) {}, true},
      {"other bytes", [](const std::string &d) { write_file(d, "NEW\n", 0640); }, false},
      {"another size", [](const std::string &d) { write_file(d, "new!\n", 0640); }, false},
      {"another mode", [](const std::string &d) { chmod(d.c_str(), 0644); }, false},
      {"a link to the same",
       [this](const std::string &d) {
         write_file(dir / "same", "new\n", 0640);
         unlink(d.c_str());
         testkit::make_symlink("same", d);
       },
       false},
  };
  for (const unchanged_case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir / "same").c_str());
    write_file(dest, "new\n", 0640);
    c.change(dest);
    struct stat before = lstat_of(dest);
    auto p = prepare_in_child(co, src, dest, request, ending::commit);
    ASSERT_TRUE(p.child.exited) << p.child.err;
    EXPECT_EQ(p.prepared_result, 0);
    EXPECT_EQ(p.in_hand, c.left ? 0 : 1);
    struct stat after = lstat_of(dest);
    EXPECT_EQ(after.st_ino == before.st_ino, c.left);
    if (c.left) {
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      EXPECT_EQ(p.child.out, "");
    }
    EXPECT_EQ(read_file(dest), "new\n");
  }
}

// For a file made for a program, what the program leaves is compared, at
// commit, once the caller has finished it: never the source, which the
// program changes.
TEST_F(UnchangedThroughTheEngine, AFileMadeForAProgramIsComparedAtCommit) {
  request.for_a_program = true;
  // The program appends a line; the caller gives the file its mode.
  auto program_and_caller = [](pending_replacement &file) {
    const int fd = openat(file.program_directory_fd(), file.program_name(), O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, "more\n", 5) != 5) std::fputs("cannot rewrite\n", stderr);
    if (fd >= 0) close(fd);
    if (file.take_back() != 0 || fchmod(file.fd(), 0640) != 0)
      std::fputs("cannot finish\n", stderr);
  };
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "what the program makes" : "the source");
    write_file(dest, left ? "new\nmore\n" : "new\n", 0640);
    const struct stat before = lstat_of(dest);
    auto p = prepare_in_child(co, src, dest, request, ending::commit, program_and_caller);
    ASSERT_TRUE(p.child.exited) << p.child.err;
    EXPECT_EQ(p.child.err, "");
    EXPECT_EQ(p.prepared_result, 0);
    EXPECT_EQ(p.in_hand, 1);
    EXPECT_EQ(p.committed, 0);
    EXPECT_EQ(lstat_of(dest).st_ino == before.st_ino, left);
    EXPECT_EQ(read_file(dest), "new\nmore\n");
    EXPECT_EQ(p.child.out, left ? "" : testkit::q(src) + " -> " + testkit::q(dest) + "\n");
    EXPECT_EQ(install_test::entries(dir.path()), (std::vector<std::string>{"dest", "src"}));
  }
}

}  // namespace
