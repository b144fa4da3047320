// Keeping times, ownership, extended attributes and permissions on copies.
#include "copy/attributes.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using engine_test::install_settings;
using engine_test::run_copies;
using engine_test::run_copy;
using engine_test::run_options;
using engine_test::tree_settings;
using engine_test::unprivileged;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

using testkit::acl_text;
using testkit::set_acl;

// The path given is a link, but the stat is of the file it names, so the times must have gone
// through the link. Nanoseconds are cut, not rounded: 123456789 / 1000 gives 123456 microseconds,
// read back as 123456000, and 987654999 gives 987654000 where rounding would give 987655000.
TEST(SetFileTimes, TruncatesToMicrosecondsAndFollowsLinks) {
  temp_dir dir;
  write_file(dir / "f", "");
  testkit::make_symlink("f", dir / "link");
  const timespec times[2] = {{1000, 123456789}, {2000, 987654999}};
  ASSERT_EQ(set_file_times((dir / "link").c_str(), times), 0);
  struct stat st = testkit::stat_of(dir / "f");
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654000);

  // Cleared first, so that ENOENT can only come from the call that follows.
  errno = 0;
  EXPECT_EQ(set_file_times((dir / "missing").c_str(), times), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(KeepTimes, CopiesGetTheSourceTimesToTheMicrosecond) {
  temp_dir dir;
  write_file(dir / "f", "data");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  testkit::make_dir(dir / "d");
  write_file(dir / "d/inner", "inner");
  const timespec atime{1500000000, 111222333}, mtime{1600000000, 444555666};
  // Times are set once everything has been written: making d/inner changes the modification time
  // of d.
  for (const char *name : {"f", "fifo", "d/inner", "d"})
    engine_test::set_times(dir / name, atime, mtime);

  copy_settings co = tree_settings();
  co.keep_times = 1;
  auto run = run_copies(
      co, {{dir / "f", dir / "f2"}, {dir / "fifo", dir / "fifo2"}, {dir / "d", dir / "d2"}});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run.result(i), 0) << run.err;
  // d2 passes only if its times are set after d2/inner is made in it, as a new entry moves the
  // directory's own modification time. The expected 111222000 is 111222333 cut to whole
  // microseconds.
  for (const char *name : {"f2", "fifo2", "d2/inner", "d2"}) {
    struct stat st = testkit::lstat_of(dir / name);
    EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec) << name;
    EXPECT_EQ(st.st_atim.tv_nsec, 111222000) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 444555000) << name;
  }
}

// Root is needed to make files that the ordinary user running the copy does not own.
TEST(KeepTimes, FailureIsReportedAndCountsOnlyWhenAsked) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  write_file(dir / "src", "new", 0644);
  write_file(dir / "dst", "old", 0666);  // root's; the user may write but not re-time it
  copy_settings co = install_settings();
  // The old file has to be written over in place: a newly made one would belong to the user, who
  // could then set its times.
  co.remove_dest_first = 0;
  co.keep_times = 1;

  auto lenient = run_copy(co, dir / "src", dir / "dst", unprivileged());
  EXPECT_EQ(lenient.result(), 0);
  // Two messages, because keep_attributes_of goes on to the fixed mode after the times fail, and
  // changing the mode of another user's file is refused as well. Neither failure sets
  // delayed_failure, so the result stays 0.
  EXPECT_EQ(lenient.err, "install: preserving times for " + q(dir / "dst") +
                             ": Operation not permitted\n" +
                             "install: preserving permissions for " + q(dir / "dst") +
                             ": Operation not permitted\n");
  // The data is in place although both attribute steps failed.
  EXPECT_EQ(read_file(dir / "dst"), "new");

  // Counted as a failure, the first one also ends the step.
  co.keep_failure_is_error = 1;
  auto strict = run_copy(co, dir / "src", dir / "dst", unprivileged());
  EXPECT_EQ(strict.result(), 1);
  EXPECT_EQ(strict.err,
            "install: preserving times for " + q(dir / "dst") + ": Operation not permitted\n");
}

// The owner is changed before the fixed mode is applied, and root may still set the mode of a file
// it has given away, so the copy ends with the new owner and with 0600.
TEST(KeepOwner, SuperuserGivesTheCopyTheSourceOwner) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "giving files away needs root";
  temp_dir dir;
  write_file(dir / "f", "data");
  testkit::give_to_unprivileged(dir / "f");
  copy_settings co = install_settings();
  co.keep_owner = 1;
  auto run = run_copy(co, dir / "f", dir / "g");
  EXPECT_EQ(run.result(), 0) << run.err;
  struct stat st = testkit::lstat_of(dir / "g");
  EXPECT_EQ(st.st_uid, testkit::unprivileged_uid);
  EXPECT_EQ(st.st_gid, testkit::unprivileged_gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The refused fchown or chown gives EPERM, which ownership_failure_is_quiet passes over as long as
// process_euid is not 0.
TEST(KeepOwner, OrdinaryUserCannotAndIsNotTold) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  // Open to everyone, so that the ordinary user can make files in it.
  testkit::make_dir(dir / "out", 0777);
  write_file(dir / "f", "data", 0744);  // root's
  copy_settings co = install_settings();
  co.keep_owner = 1;
  auto run = run_copy(co, dir / "f", dir / "out/g", unprivileged());
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(testkit::lstat_of(dir / "out/g").st_uid, testkit::unprivileged_uid);
  EXPECT_EQ(read_file(dir / "out/g"), "data");

  // With a record that claims the superuser, the refusal is reported, and
  // counted when asked.
  co.process_euid = 0;
  // Each round copies to a name of its own, so both start with no destination there.
  for (int strict : {0, 1}) {
    co.keep_failure_is_error = strict;
    std::string to = dir / (strict ? "out/strict" : "out/lenient");
    // The result of copy comes back from the child as text, hence the comparison with "1" and "0"
    // below.
    auto claimed = engine_test::in_child(
        [&]() {
          int nested = 0;
          return std::to_string(copy((dir / "f").c_str(), to.c_str(), 0, &co, &nested, nullptr));
        },
        unprivileged());
    EXPECT_EQ(claimed.report, strict ? "1" : "0");
    EXPECT_EQ(claimed.err,
              "install: failed to preserve ownership for " + q(to) + ": Operation not permitted\n");
    // Ended early under strictness: the fixed mode was never applied, and
    // the copy keeps the owner's bits it was made with.
    EXPECT_EQ(testkit::mode_of(to), strict ? 0700u : 0600u);
  }
}

// Covers three paths through the permission step: the fixed mode, neither setting, and kept
// permissions.
TEST(Permissions, FixedModeOrKeptOrLeftAlone) {
  temp_dir dir;
  write_file(dir / "src", "new", 0755);
  write_file(dir / "old", "old", 0640);

  auto fixed = run_copy(install_settings(), dir / "src", dir / "fixed");
  EXPECT_EQ(fixed.result(), 0) << fixed.err;
  EXPECT_EQ(testkit::mode_of(dir / "fixed"), 0600u);

  copy_settings plain = install_settings();
  plain.apply_fixed_mode = 0;
  // Without removal the old file is written over and keeps its inode, and with it its 0640.
  plain.remove_dest_first = 0;
  auto over = run_copies(plain, {{dir / "src", dir / "old"}, {dir / "src", dir / "fresh"}});
  EXPECT_EQ(over.result(0), 0) << over.err;
  EXPECT_EQ(testkit::mode_of(dir / "old"), 0640u);  // written over, bits unchanged
  EXPECT_EQ(read_file(dir / "old"), "new");
  EXPECT_EQ(testkit::mode_of(dir / "fresh"), 0755u);  // made with the source's bits

  write_file(dir / "setuid", "x", 0755);
  // Set after the contents are written, since a write can clear the set-user-ID bit.
  chmod((dir / "setuid").c_str(), 04755);
  copy_settings keep = install_settings();
  // The fixed mode stays switched on here, but keep_attributes_of tests keep_permissions first, so
  // 04755 wins over 0600.
  keep.keep_permissions = 1;
  auto kept = run_copy(keep, dir / "setuid", dir / "kept");
  EXPECT_EQ(kept.result(), 0) << kept.err;
  EXPECT_EQ(testkit::mode_of(dir / "kept"), 04755u);
}

TEST(Permissions, AccessControlListsAreKept) {
  temp_dir dir;
  write_file(dir / "f", "data", 0640);
  set_acl(dir / "f", "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  testkit::make_dir(dir / "d", 0750);
  set_acl(dir / "d", "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::---");
  // A directory's default list is separate from its access list and is what new entries inherit,
  // so it is set and compared on its own.
  set_acl(dir / "d", "u::rwx,g::r-x,u:65534:r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
  write_file(dir / "d/inner", "inner", 0600);

  copy_settings co = tree_settings();
  co.keep_permissions = 1;
  auto run = run_copies(co, {{dir / "f", dir / "f2"}, {dir / "d", dir / "d2"}});
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(acl_text(dir / "f2"), acl_text(dir / "f"));
  // Comparing the two files alone would also pass if neither had the extra user entry; the literal
  // text rules that out.
  EXPECT_EQ(acl_text(dir / "f2"), "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  EXPECT_EQ(acl_text(dir / "d2"), acl_text(dir / "d"));
  EXPECT_EQ(acl_text(dir / "d2", ACL_TYPE_DEFAULT), acl_text(dir / "d", ACL_TYPE_DEFAULT));
  EXPECT_EQ(testkit::mode_of(dir / "d2/inner"), 0600u);

  // Without keeping, the copy has no extended ACL.
  auto plain = run_copy(install_settings(), dir / "f", dir / "f3");
  EXPECT_EQ(plain.result(), 0) << plain.err;
  // Only the three basic entries remain, and they spell the fixed 0600, not the source's 0640.
  EXPECT_EQ(acl_text(dir / "f3"), "u::rw-,g::---,o::---");
}

TEST(ExtendedAttributes, OnlyNamesThePatternSelectsAreCopied) {
  temp_dir dir;
  write_file(dir / "f", "data");
  // The error text is shown because a file system may not support user attributes at all.
  ASSERT_EQ(setxattr((dir / "f").c_str(), "user.keep.one", "1", 1, 0), 0) << std::strerror(errno);
  ASSERT_EQ(setxattr((dir / "f").c_str(), "user.other", "2", 1, 0), 0);
  copy_settings co = install_settings();
  // The doubled backslash leaves one for the pattern, so the dot matches only a dot: user.keep.one
  // is selected, user.other is not.
  co.xattr_name_pattern = "^user\\.keep";
  auto run = run_copies(co, {{dir / "f", dir / "g"}});
  EXPECT_EQ(run.result(), 0) << run.err;
  // Zero-filled, because getxattr stores the single byte without a terminator and the string
  // comparison needs one.
  char value[8] = {};
  EXPECT_EQ(getxattr((dir / "g").c_str(), "user.keep.one", value, sizeof value), 1);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(getxattr((dir / "g").c_str(), "user.other", value, sizeof value), -1);

  // With no pattern set, no attribute is copied, not even the one selected before.
  co.xattr_name_pattern = nullptr;
  auto none = run_copy(co, dir / "f", dir / "h");
  EXPECT_EQ(none.result(), 0);
  EXPECT_EQ(getxattr((dir / "h").c_str(), "user.keep.one", value, sizeof value), -1);
}

}  // namespace
