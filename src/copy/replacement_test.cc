// Replacing in two phases: prepare_replacement hands the caller the
// complete file beside the destination, which still holds the old file;
// the old destination goes to its backup name only when the caller
// commits; a replacement discarded, dropped, or left behind by a program
// that ends, leaves nothing; a file made for a program lives where only
// the process can reach it, and only a regular file of its own is taken
// back from there; calls out of the replacement's state stop the program.
// (Leaving an unchanged destination alone is unchanged_destination's.)
#include "copy/replacement.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/install_fixtures.h"

namespace {

using engine_test::ending;
using engine_test::prepare_in_child;
using engine_test::replacing_settings;
using engine_test::run_copies;
using install_test::entries;
using install_test::mark_temporary_names;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// What the file in hand is while the caller works on it.
std::string describe(const pending_replacement &file) {
  struct stat status;
  if (fstat(file.fd(), &status) != 0) return "no descriptor";
  char data[64] = {};
  ssize_t got = pread(file.fd(), data, sizeof data - 1, 0);
  return std::string("holds ") + (got > 0 ? data : "") + "mode " +
         std::to_string(status.st_mode & 07777) + ", dest holds " + read_file(file.dest_name());
}

class Replacing : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src", "new\n");
    write_file(dir_ / "dest", "old\n", 0640);
    co_.announce_actions = 1;
  }
  std::string src() const { return dir_ / "src"; }
  std::string dest() const { return dir_ / "dest"; }

  temp_dir dir_;
  copy_settings co_ = replacing_settings();
  replacement_request request_;
};

TEST_F(Replacing, TheCallerFinishesTheFileBesideTheOldOneThenCommits) {
  for (backup_type kind : {backup_type::none, backup_type::simple, backup_type::numbered}) {
    SCOPED_TRACE(static_cast<int>(kind));
    write_file(dest(), "old\n", 0640);
    unlink((dir_ / "dest~").c_str());
    unlink((dir_ / "dest.~1~").c_str());
    co_.backup_type = kind;
    auto p = prepare_in_child(
        co_, src(), dest(), request_, ending::commit,
        [&](pending_replacement &file) { std::fputs((describe(file) + "\n").c_str(), stderr); });
    ASSERT_TRUE(p.child.exited) << p.child.err;
    EXPECT_EQ(p.prepared_result, 0);
    EXPECT_EQ(p.in_hand, 1);
    EXPECT_EQ(p.committed, 0);
    // While the caller works, the old file is in place under its own name,
    // and the new one beside it; the announcement comes once it is in
    // place.
    EXPECT_EQ(p.child.err, "holds new\nmode 384, dest holds old\n\n");
    std::string backup = kind == backup_type::none     ? ""
                         : kind == backup_type::simple ? "dest~"
                                                       : "dest.~1~";
    std::string announced = backup.empty() ? "" : " (backup: " + q(dir_ / backup) + ")";
    EXPECT_EQ(p.child.out, q(src()) + " -> " + q(dest()) + announced + "\n");
    EXPECT_EQ(read_file(dest()), "new\n");
    std::vector<std::string> expected = {"dest", "src"};
    if (!backup.empty()) {
      expected.insert(expected.begin() + 1, backup);
      EXPECT_EQ(read_file(dir_ / backup), "old\n");
      EXPECT_EQ(testkit::mode_of(dir_ / backup), 0640u);
    }
    EXPECT_EQ(entries(dir_.path()), expected);
  }
}

TEST_F(Replacing, ANewDestinationHasNoNameUntilCommitted) {
  ASSERT_EQ(unlink(dest().c_str()), 0);
  auto p =
      prepare_in_child(co_, src(), dest(), request_, ending::commit, [&](pending_replacement &) {
        for (const std::string &name : entries(dir_.path()))
          std::fprintf(stderr, "%s\n", name.c_str());
      });
  ASSERT_TRUE(p.child.exited) << p.child.err;
  EXPECT_EQ(p.committed, 0);
  EXPECT_EQ(p.child.err, "src\n");
  EXPECT_EQ(read_file(dest()), "new\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "src"}));
}

// However the caller lets go of a file it does not commit, nothing of it
// is left, and the destination and its backup stay as they were.
TEST_F(Replacing, AReplacementNotCommittedLeavesEverythingAsItWas) {
  write_file(dir_ / "dest~", "older\n");
  struct way {
    const char *name;
    ending end;
    int status;  // of the child
  };
  for (const way &w : {way{"discarded", ending::discard, 0}, way{"dropped", ending::drop, 0},
                       way{"the program ends", ending::exit, 3}}) {
    for (bool new_file : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (new_file ? ", new file" : ""));
      if (new_file) unlink(dest().c_str());
      co_.backup_type = new_file ? backup_type::none : backup_type::simple;
      auto p = prepare_in_child(co_, src(), dest(), request_, w.end);
      EXPECT_EQ(p.child.status, w.status) << p.child.err;
      EXPECT_EQ(p.child.err, "");
      EXPECT_EQ(p.child.out, "");
      EXPECT_EQ(read_file(dir_ / "dest~"), "older\n");
      if (new_file) {
        EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest~", "src"}));
        write_file(dest(), "old\n", 0640);
      } else {
        EXPECT_EQ(read_file(dest()), "old\n");
        EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "dest~", "src"}));
      }
    }
  }
}

// The destination table learns the file put in place, so that a second
// top-level source for the same name is refused.
TEST_F(Replacing, TheFileCommittedIsNotedAsMadeByThisRun) {
  auto p = prepare_in_child(co_, src(), dest(), request_, ending::commit, {}, true);
  ASSERT_TRUE(p.child.exited) << p.child.err;
  EXPECT_EQ(p.child.report, "0 1 0\n1 0");
  EXPECT_EQ(p.child.err,
            "install: will not overwrite just-created " + q(dest()) + " with " + q(src()) + "\n");
  EXPECT_EQ(read_file(dest()), "new\n");
}

// A file made for a program is in a directory of its own beside the
// destination, which nobody else may enter; the program may put a new
// file under its name there.
TEST_F(Replacing, AFileMadeForAProgramIsTakenBackOnlyAsAFileOfItsOwn) {
  request_.for_a_program = true;
  write_file(dir_ / "elsewhere", "elsewhere\n", 0600);
  struct left_case {
    const char *name;
    // What the program leaves under the file's name, in its directory.
    std::function<void(int directory, const char *name)> leave;
    int failure;  // take_back's errno, 0 when it takes the file
    bool needs_root = false;
  };
  const std::string rewritten = dir_ / "rewritten";
  const std::string elsewhere = dir_ / "elsewhere";
  const left_case cases[] = {
      {"a new file",
       [&](int d, const char *n) {
         write_file(rewritten, "rewritten\n", 0600);
         ASSERT_EQ(renameat(AT_FDCWD, rewritten.c_str(), d, n), 0);
       },
       0},
      {"the same file rewritten",
       [&](int d, const char *n) {
         int fd = openat(d, n, O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "more\n", 5), 5);
         close(fd);
       },
       0},
      {"a symbolic link",
       [&](int d, const char *n) {
         ASSERT_EQ(unlinkat(d, n, 0), 0);
         ASSERT_EQ(symlinkat(elsewhere.c_str(), d, n), 0);
       },
       ELOOP},
      {"a directory",
       [&](int d, const char *n) {
         ASSERT_EQ(unlinkat(d, n, 0), 0);
         ASSERT_EQ(mkdirat(d, n, 0700), 0);
         int inner = openat(d, n, O_RDONLY | O_DIRECTORY);
         ASSERT_GE(inner, 0);
         ASSERT_EQ(mkdirat(inner, "deeper", 0700), 0);
         close(inner);
       },
       EINVAL},
      {"a FIFO",
       [&](int d, const char *n) {
         ASSERT_EQ(unlinkat(d, n, 0), 0);
         ASSERT_EQ(mkfifoat(d, n, 0600), 0);
       },
       EINVAL},
      {"a second name of another file",
       [&](int d, const char *n) {
         ASSERT_EQ(unlinkat(d, n, 0), 0);
         ASSERT_EQ(linkat(AT_FDCWD, elsewhere.c_str(), d, n, 0), 0);
       },
       EPERM},
      // Only root can give a file away (or a test as root make one).
      {"another user's file",
       [&](int d, const char *n) {
         write_file(rewritten, "rewritten\n", 0600);
         ASSERT_EQ(chown(rewritten.c_str(), testkit::unprivileged_uid, testkit::unprivileged_gid),
                   0);
         ASSERT_EQ(renameat(AT_FDCWD, rewritten.c_str(), d, n), 0);
       },
       EPERM,
       true},
  };
  for (const left_case &c : cases) {
    if (c.needs_root && !testkit::running_as_root()) continue;
    SCOPED_TRACE(c.name);
    auto p = prepare_in_child(
        co_, src(), dest(), request_, ending::commit, [&](pending_replacement &file) {
          // The directory, mode 0700, is the only
          // new name beside the destination.
          struct stat status;
          if (fstat(file.program_directory_fd(), &status) != 0) return;
          std::string seen = std::to_string(status.st_mode & 07777) + " " + file.program_name();
          for (const std::string &name : entries(dir_.path()))
            seen += " " + mark_temporary_names(name);
          std::fprintf(stderr, "%s\n", seen.c_str());
          c.leave(file.program_directory_fd(), file.program_name());
          int taken = file.take_back();
          std::fprintf(stderr, "take_back %d %s\n", taken, taken == 0 ? "" : std::strerror(errno));
          if (taken != 0) file.discard();
        });
    ASSERT_TRUE(p.child.exited) << p.child.err;
    // Whatever was put in place, only a regular file is read: a FIFO would
    // hold the test for ever.
    ASSERT_TRUE(S_ISREG(testkit::lstat_of(dest()).st_mode)) << "dest is no regular file";
    const std::string seen = "448 dest .brindle-* dest elsewhere src\n";
    if (c.failure == 0) {
      EXPECT_EQ(p.child.err, seen + "take_back 0 \n");
      EXPECT_EQ(p.committed, 0);
      EXPECT_EQ(read_file(dest()),
                std::string(c.name) == "a new file" ? "rewritten\n" : "new\nmore\n");
    } else {
      EXPECT_EQ(p.child.err, seen + "take_back -1 " + std::strerror(c.failure) + "\n");
      EXPECT_EQ(read_file(dest()), "old\n");
      EXPECT_EQ(read_file(elsewhere), "elsewhere\n");
    }
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "elsewhere", "src"}));
    write_file(dest(), "old\n", 0640);
  }
}

// Access control lists and extended attributes are copied by name; a new
// destination's file, made without one, is given its temporary name for
// that, and both reach the file put in place.
TEST(ReplacingAttributes, ListsAndExtendedAttributesReachTheFilePutInPlace) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    temp_dir dir;
    write_file(dir / "src", "data\n", 0640);
    if (setxattr((dir / "src").c_str(), "user.origin", "here", 4, 0) != 0)
      GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file((dir / "src").c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    if (existing) write_file(dir / "dest", "old\n");

    copy_settings co = replacing_settings();
    co.keep_permissions = 1;
    co.apply_fixed_mode = 0;
    co.xattr_name_pattern = "^user\\.";
    auto run = run_copies(co, {{dir / "src", dir / "dest"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.result(), 0) << run.err;
    EXPECT_EQ(read_file(dir / "dest"), "data\n");
    char value[16] = {};
    EXPECT_EQ(getxattr((dir / "dest").c_str(), "user.origin", value, sizeof value - 1), 4);
    EXPECT_STREQ(value, "here");
    EXPECT_EQ(acl_extended_file((dir / "dest").c_str()), 1);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dest", "src"}));
  }
}

// Hard links kept while replacing: the second name of a source becomes a
// link to the first copy, and its old destination is backed up first.
TEST(ReplacingHardLinks, TheOldDestinationIsDealtWithBeforeTheLink) {
  temp_dir dir;
  write_file(dir / "a", "data\n");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  write_file(dir / "copy-a", "old a\n");
  write_file(dir / "copy-b", "old b\n");
  copy_settings co = replacing_settings();
  co.keep_hard_links = 1;
  co.backup_type = backup_type::simple;
  co.announce_actions = 1;
  auto run = run_copies(co, {{dir / "a", dir / "copy-a"}, {dir / "b", dir / "copy-b"}});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(run.out, q(dir / "a") + " -> " + q(dir / "copy-a") + " (backup: " + q(dir / "copy-a~") +
                         ")\n" + q(dir / "b") + " -> " + q(dir / "copy-b") +
                         " (backup: " + q(dir / "copy-b~") + ")\n");
  EXPECT_EQ(testkit::lstat_of(dir / "copy-a").st_ino, testkit::lstat_of(dir / "copy-b").st_ino);
  EXPECT_EQ(read_file(dir / "copy-a~"), "old a\n");
  EXPECT_EQ(read_file(dir / "copy-b~"), "old b\n");
}

// Calls out of their state are programming errors, which stop the
// program: a commit of nothing in hand, a file taken back that no program
// was lent.
TEST(ReplacementMisuse, StopsTheProgram) {
  temp_dir dir;
  write_file(dir / "src", "new\n");
  const copy_settings co = replacing_settings();
  const replacement_request request;
  EXPECT_DEATH(
      {
        pending_replacement file;
        file.commit(false);
      },
      "Assertion");
  EXPECT_DEATH(
      {
        pending_replacement file;
        if (prepare_replacement((dir / "src").c_str(), nullptr, (dir / "dest").c_str(), &co,
                                request, &file) == 0 &&
            file.in_hand())
          file.take_back();
      },
      "Assertion");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"src"}));
}

}  // namespace
