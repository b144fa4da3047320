/*
 * Checks the copying of permissions, ACLs and extended attributes against real file systems. One
 * side is the scratch directory, which must support ACLs and user attributes; the other is a ramfs
 * mounted beneath it, which has neither. The procedures under test run in a child process, so
 * their messages can be compared and a call that ends the program can be observed. The parent then
 * inspects the files left on disk, because return value, message and file state must agree. The
 * ACL tests need root for the mount and skip without it, while most of the attribute tests run for
 * an ordinary user.
 */
#include "copy/acl_xattr.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using copy_testing::run_in_child;
using testkit::temp_dir;

using testkit::acl_text;
using testkit::set_acl;

// What came back from the child: the procedure's return value, recovered from the exit status, and
// the text of its messages.
struct acl_call {
  // 99 stands for an outcome that is neither 0 nor -1, so it fails a comparison with either.
  int result = 99;
  std::string err;
};

// Runs one of the ACL procedures in a child, to capture its messages.
acl_call call(const std::function<int()> &body, bool unprivileged = false) {
  // An exit status cannot carry -1, so the return value travels in code: 0 as 0, -1 as 1 and
  // anything else as 3. The line that sets c.result undoes this, turning 1 back into -1 and other
  // statuses into 99.
  auto outcome = run_in_child(
      [&] {
        int r = body();
        return r == 0 ? 0 : r == -1 ? 1 : 3;
      },
      {.unprivileged = unprivileged});
  acl_call c;
  c.err = outcome.err;
  c.result = outcome.status == 0 ? 0 : outcome.status == 1 ? -1 : 99;
  return c;
}

// The mode comes from the caller and is not read from src. It has to include the file type where
// directories matter, since copy_permissions_and_acl looks at a default ACL only when
// S_ISDIR(mode) holds.
acl_call copy_acl(const std::string &src, const std::string &dst, mode_t mode,
                  bool unprivileged = false) {
  return call([&] { return copy_permissions_and_acl(src.c_str(), dst.c_str(), mode); },
              unprivileged);
}

// A file system with neither ACLs nor extended attributes, beside the
// ACL-capable one of the scratch directory.
class AclTest : public ::testing::Test {
 protected:
  // Skipping or failing here keeps the test body from running, so no test goes on with plain_side
  // paths that are really on the ACL-capable file system. The mount point has to exist before the
  // mount.
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a ramfs needs root";
    testkit::make_dir(dir_ / "plain");
    plain_fs_ = std::make_unique<testkit::scoped_tmpfs>(dir_ / "plain", "", "ramfs");
    ASSERT_TRUE(plain_fs_->mounted()) << plain_fs_->error();
  }

  std::string acl_side(const std::string &name) const { return dir_ / name; }
  std::string plain_side(const std::string &name) const { return dir_ / ("plain/" + name); }

  // Declared before plain_fs_ and therefore destroyed after it: the object holding the mount goes
  // before the directory it is mounted in.
  temp_dir dir_;
  // Held by pointer because the mount can only be made in SetUp, after the check for root and once
  // its directory exists.
  std::unique_ptr<testkit::scoped_tmpfs> plain_fs_;
};

// Guards the premise of the other tests. If the scratch directory had no ACLs, or the ramfs had
// them, the remaining cases would take other branches than the ones they are meant to exercise.
TEST_F(AclTest, TheFileSystemsAreWhatTheTestsAssume) {
  testkit::write_file(plain_side("probe"), "");
  EXPECT_EQ(acl_text(plain_side("probe")), "error: Operation not supported");
  testkit::write_file(acl_side("probe"), "", 0640);
  EXPECT_EQ(acl_text(acl_side("probe")), "u::rw-,g::r--,o::---");
}

// None of these modes has a set-ID or sticky bit, so after the ACL is set no chmod follows, and
// the permission bits checked at the end come from the ACL alone.
TEST_F(AclTest, SetAclFromModeWritesTheMinimalAcl) {
  struct mode_case {
    mode_t mode;
    const char *text;
  };
  // 0421 gives each class a different letter, which would expose a wrong offset: the user's r goes
  // to position 3 of the text, the group's w to 11 and the others' x to 19.
  const std::vector<mode_case> cases = {
      {0755, "u::rwx,g::r-x,o::r-x"}, {0640, "u::rw-,g::r--,o::---"},
      {0000, "u::---,g::---,o::---"}, {0421, "u::r--,g::-w-,o::--x"},
      {0777, "u::rwx,g::rwx,o::rwx"},
  };
  const std::string file = acl_side("file");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    testkit::write_file(file, "", 0600);
    // Every round starts from an ACL with a named user and a mask, so a matching result shows that
    // the old entries were replaced and not merged.
    set_acl(file, "u::rw-,u:65534:rwx,g::r--,m::rwx,o::---", ACL_TYPE_ACCESS);
    auto r = call([&] { return set_acl_from_mode(file.c_str(), S_IFREG | c.mode); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(acl_text(file), c.text);
    EXPECT_EQ(testkit::mode_of(file), c.mode);
  }
}

TEST_F(AclTest, SourceWithoutAclsGivesTheMinimalAclFromItsMode) {
  // The destination starts out with an extended ACL that must go.
  testkit::write_file(plain_side("src"), "", 0640);
  testkit::write_file(acl_side("dst"), "", 0600);
  set_acl(acl_side("dst"), "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", ACL_TYPE_ACCESS);
  // Reading the source's ACL fails as unsupported, which sends the copy to set_acl_from_mode. The
  // three entries it builds replace the five on the destination.
  auto r = copy_acl(plain_side("src"), acl_side("dst"), S_IFREG | 0640);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acl_text(acl_side("dst")), "u::rw-,g::r--,o::---");
  EXPECT_EQ(testkit::mode_of(acl_side("dst")), 0640u);
}

TEST_F(AclTest, DirectoryFromASourceWithoutAclsLosesItsDefaultAcl) {
  testkit::make_dir(plain_side("src"), 0750);
  testkit::make_dir(acl_side("dst"), 0700);
  set_acl(acl_side("dst"), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---", ACL_TYPE_DEFAULT);
  // The S_IFDIR bit is what makes set_acl_from_mode go on to delete the default ACL; with a
  // regular file's mode it would stay.
  auto r = copy_acl(plain_side("src"), acl_side("dst"), S_IFDIR | 0750);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acl_text(acl_side("dst")), "u::rwx,g::r-x,o::---");
  EXPECT_EQ(acl_text(acl_side("dst"), ACL_TYPE_DEFAULT), "");
}

// Both ACL calls are unsupported here, so one chmod does all the work. It takes the set-user-ID
// bit of 04711 along with the rest, with no separate step for the special bits.
TEST_F(AclTest, NeitherSideWithAclsTakesTheMode) {
  for (mode_t mode : {S_IFREG | 0640, S_IFREG | 04711, S_IFDIR | 0750}) {
    SCOPED_TRACE(mode);
    // The last round needs directories where the earlier rounds made regular files of the same
    // names.
    testkit::remove_tree(plain_side("src"));
    testkit::remove_tree(plain_side("dst"));
    if (S_ISDIR(mode)) {
      testkit::make_dir(plain_side("src"), mode & 07777);
      testkit::make_dir(plain_side("dst"), 0700);
    } else {
      testkit::write_file(plain_side("src"), "", mode & 07777);
      testkit::write_file(plain_side("dst"), "", 0600);
    }
    auto r = copy_acl(plain_side("src"), plain_side("dst"), mode);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::mode_of(plain_side("dst")), mode & 07777);
  }
}

TEST_F(AclTest, AclsCopiedBetweenFileSystemsThatHaveThem) {
  testkit::write_file(acl_side("src"), "", 0640);
  set_acl(acl_side("src"), "u::rw-,u:65534:r--,g::r--,m::r--,o::---", ACL_TYPE_ACCESS);
  testkit::write_file(acl_side("dst"), "", 0600);
  // The access ACL is taken over whole, so this mode supplies only the file type and any special
  // bits.
  auto r = copy_acl(acl_side("src"), acl_side("dst"), testkit::stat_of(acl_side("src")).st_mode);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acl_text(acl_side("dst")), "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
}

TEST_F(AclTest, DirectoryDefaultAclIsCopied) {
  testkit::make_dir(acl_side("src"), 0750);
  set_acl(acl_side("src"), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
  testkit::make_dir(acl_side("dst"), 0700);
  // Access and default ACL are copied in separate steps. The source's access ACL still has just
  // the three entries of 0750, so the named user must turn up in the destination's default ACL
  // only.
  auto r = copy_acl(acl_side("src"), acl_side("dst"), S_IFDIR | 0750);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acl_text(acl_side("dst")), "u::rwx,g::r-x,o::---");
  EXPECT_EQ(acl_text(acl_side("dst"), ACL_TYPE_DEFAULT), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
}

// ACL text has no place for the set-ID bits, so a chmod with the full mode has to follow. For
// 04755 the ACL yields 0755 and the chmod then adds the 04000.
TEST_F(AclTest, SetIdBitsAreAddedAfterTheAcl) {
  struct special_case {
    const char *what;
    mode_t mode;
    bool from_plain;
  };
  for (const auto &c : std::vector<special_case>{{"set-user-ID, copied ACL", 04755, false},
                                                 {"set-group-ID, copied ACL", 02750, false},
                                                 {"set-user-ID, ACL from mode", 04755, true}}) {
    SCOPED_TRACE(c.what);
    // A source on the ramfs leads through set_acl_from_mode, one on the ACL side through the
    // direct copy; both have to end with the special bits in place.
    const std::string src = c.from_plain ? plain_side("src") : acl_side("src");
    testkit::write_file(src, "", c.mode);
    testkit::write_file(acl_side("dst"), "", 0600);
    auto r = copy_acl(src, acl_side("dst"), S_IFREG | c.mode);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::mode_of(acl_side("dst")), c.mode);
  }
}

TEST_F(AclTest, ExtendedAclCannotGoWhereThereAreNoAcls) {
  testkit::write_file(acl_side("src"), "", 0640);
  set_acl(acl_side("src"), "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---", ACL_TYPE_ACCESS);
  testkit::write_file(plain_side("dst"), "", 0600);
  // With an extended ACL the group bits of the mode show the mask, not the group entry. The file
  // was made as 0640, but the mask rw- turns its mode into 0660, and that is what the destination
  // receives.
  mode_t mode = testkit::stat_of(acl_side("src")).st_mode;
  auto r = copy_acl(acl_side("src"), plain_side("dst"), mode);
  EXPECT_EQ(r.result, -1);
  // The cause is that of the refused ACL. It is saved before the chmod, which succeeds here and
  // does not turn the result into a success.
  EXPECT_EQ(r.err, "brindle: preserving permissions for " + testkit::q(plain_side("dst")) +
                       ": Operation not supported\n");
  // The permission bits got there all the same.
  EXPECT_EQ(testkit::mode_of(plain_side("dst")), mode & 07777);

  // A minimal ACL says nothing the bits cannot say: no loss, no message.
  testkit::write_file(acl_side("minimal"), "", 0604);
  // This source's ACL has exactly three entries, the case in which a successful chmod counts as a
  // complete copy.
  r = copy_acl(acl_side("minimal"), plain_side("dst"), S_IFREG | 0604);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::mode_of(plain_side("dst")), 0604u);
}

TEST_F(AclTest, FailuresNameTheFileAndTheCause) {
  testkit::write_file(acl_side("src"), "", 0640);
  // The source's ACL is read first, so the message names the source alone and the existing
  // destination is not touched.
  auto no_source = copy_acl(acl_side("absent"), acl_side("src"), S_IFREG | 0640);
  EXPECT_EQ(no_source.result, -1);
  EXPECT_EQ(no_source.err,
            "brindle: " + testkit::q(acl_side("absent")) + ": No such file or directory\n");

  // This failure is not one of missing ACL support. A chmod is still tried, but its result is
  // ignored, so one message appears with the error of the ACL call.
  auto no_dest = copy_acl(acl_side("src"), acl_side("absent"), S_IFREG | 0640);
  EXPECT_EQ(no_dest.result, -1);
  EXPECT_EQ(no_dest.err, "brindle: preserving permissions for " + testkit::q(acl_side("absent")) +
                             ": No such file or directory\n");

  auto no_name = call([&] { return set_acl_from_mode(acl_side("absent").c_str(), 0640); });
  EXPECT_EQ(no_name.result, -1);
  EXPECT_EQ(no_name.err, "brindle: setting permissions for " + testkit::q(acl_side("absent")) +
                             ": No such file or directory\n");

  // Without ACL support only the mode is tried, and its failure is told.
  auto no_plain = call([&] { return set_acl_from_mode(plain_side("absent").c_str(), 0640); });
  EXPECT_EQ(no_plain.result, -1);
  EXPECT_EQ(no_plain.err, "brindle: setting permissions for " + testkit::q(plain_side("absent")) +
                              ": No such file or directory\n");
}

TEST_F(AclTest, AnotherUsersFileRefusesTheUnprivileged) {
  // The user may read the source's ACL but not change root's file.
  testkit::write_file(acl_side("src"), "", 0644);
  testkit::write_file(acl_side("dst"), "", 0600);
  auto r = copy_acl(acl_side("src"), acl_side("dst"), S_IFREG | 0644, true);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "brindle: preserving permissions for " + testkit::q(acl_side("dst")) +
                       ": Operation not permitted\n");
  // The chmod tried after the refused ACL is refused as well, so the old mode stands.
  EXPECT_EQ(testkit::mode_of(acl_side("dst")), 0600u);

  // On their own file the same call works.
  testkit::give_to_unprivileged(acl_side("dst"));
  r = copy_acl(acl_side("src"), acl_side("dst"), S_IFREG | 0644, true);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::mode_of(acl_side("dst")), 0644u);

  // Without ACLs the mode change is refused the same way.
  testkit::write_file(plain_side("src"), "", 0644);
  testkit::write_file(plain_side("dst"), "", 0600);
  // The wording changes from preserving to setting because a source without ACLs hands the job to
  // set_acl_from_mode, which reports under its own text.
  r = copy_acl(plain_side("src"), plain_side("dst"), S_IFREG | 0644, true);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "brindle: setting permissions for " + testkit::q(plain_side("dst")) +
                       ": Operation not permitted\n");
}

TEST_F(AclTest, HasExtendedAcl) {
  testkit::write_file(acl_side("minimal"), "", 0640);
  testkit::write_file(acl_side("extended"), "", 0640);
  set_acl(acl_side("extended"), "u::rw-,u:65534:r--,g::r--,m::r--,o::---", ACL_TYPE_ACCESS);
  testkit::make_symlink("extended", acl_side("link"));
  testkit::write_file(plain_side("plain"), "", 0640);
  struct extended_case {
    std::string name;
    // Chooses the status handed over: stat's, which describes the link's target, or lstat's, which
    // describes the link. For the same path the first gives 1, as the ACL lookup follows the link,
    // and the second gives 0 without any lookup.
    bool follow;
    int expected;
  };
  const std::vector<extended_case> cases = {
      {acl_side("minimal"), true, 0}, {acl_side("extended"), true, 1}, {acl_side("link"), false, 0},
      {acl_side("link"), true, 1},    {plain_side("plain"), true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st = c.follow ? testkit::stat_of(c.name) : testkit::lstat_of(c.name);
    EXPECT_EQ(has_extended_acl(c.name.c_str(), &st), c.expected);
  }
  // The absent file has no status of its own, so it borrows that of a regular file to get past the
  // check for links; the lookup then fails and gives -1.
  struct stat st = testkit::stat_of(acl_side("minimal"));
  EXPECT_EQ(has_extended_acl(acl_side("absent").c_str(), &st), -1);
}

void set_attribute(const std::string &path, const std::string &name, const std::string &value) {
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // carries on.
  ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The attribute names of a file in the user namespace, sorted.
std::vector<std::string> user_attributes(const std::string &path) {
  char names[4096];
  ssize_t n = listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> found;
  // The names lie end to end, each closed by a null byte. For user.a and user.b the call returns
  // 14, and the loop visits offsets 0 and 7. A failed call returns -1 and gives an empty list,
  // just like a file without attributes.
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
    if (std::strncmp(names + at, "user.", 5) == 0) found.emplace_back(names + at);
  // The system promises no order, so expected lists in the tests have to be written in sorted
  // order.
  std::sort(found.begin(), found.end());
  return found;
}

std::string attribute_value(const std::string &path, const std::string &name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof value);
  // The value has no closing null byte, so its length must come from the call. A missing attribute
  // and a value larger than the buffer both read as (none).
  return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

copy_settings settings_with(const char *pattern) {
  copy_settings co{};
  co.sparse_mode = SPARSE_AUTO;
  // Only the pointer is stored, and the compiled pattern is recognised by that address, so the
  // text must outlive the copies made with it.
  co.xattr_name_pattern = pattern;
  return co;
}

// Offers a source file with four attributes and copies them in a child. The compiled pattern is
// kept in the child's memory, so no case inherits the pattern of an earlier one.
class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    // In user.xkeep the word does not directly follow the prefix, which separates anchored from
    // unanchored patterns. Each value contains its attribute's name, so a value stored under the
    // wrong name would show.
    testkit::write_file(src_, "data");
    for (const char *name : {"user.keep.one", "user.keep2", "user.other", "user.xkeep"})
      set_attribute(src_, name, std::string("value of ") + name);
  }

  std::string fresh_destination(const std::string &name) const {
    std::string path = dir_ / name;
    testkit::write_file(path, "data");
    return path;
  }

  // Copies the attributes the pattern selects from the source to dst, in a
  // child; its status is 1 when the copy failed.
  copy_testing::child_outcome copy_selected(const std::string &dst, const char *pattern) const {
    return run_in_child([&] {
      copy_settings co = settings_with(pattern);
      return copy_extended_attributes(src_.c_str(), dst.c_str(), &co) != 0 ? 1 : 0;
    });
  }

  temp_dir dir_;
  std::string src_;
};

TEST_F(XattrTest, NoPatternCopiesNothing) {
  std::string dst = fresh_destination("dst");
  auto outcome = copy_selected(dst, nullptr);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(user_attributes(dst).empty());
}

TEST_F(XattrTest, NoPatternDoesNotTouchAFileSystemWithoutAttributes) {
  // Were the library asked to copy here, it would fail and say so.
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a ramfs needs root";
  testkit::make_dir(dir_ / "plain");
  testkit::scoped_tmpfs plain(dir_ / "plain", "", "ramfs");
  ASSERT_TRUE(plain.mounted()) << plain.error();
  std::string dst = fresh_destination("plain/dst");
  auto outcome = copy_selected(dst, nullptr);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");

  // The counterpart that gives the first half its meaning: with a pattern the library is asked,
  // and it does fail on this file system.
  auto with_pattern = copy_selected(dst, "^user\\.");
  EXPECT_EQ(with_pattern.status, 1);
  // The library's message, with the name quoted our way and its error.
  EXPECT_NE(with_pattern.err.find(testkit::q(dst)), std::string::npos) << with_pattern.err;
  EXPECT_NE(with_pattern.err.find(": Operation not supported\n"), std::string::npos)
      << with_pattern.err;
}

TEST_F(XattrTest, PatternSelectsTheNamesItFinds) {
  struct pattern_case {
    const char *pattern;
    std::vector<std::string> copied;
  };
  // An alternative is written with a backslash before the bar, as this pattern syntax requires.
  // The last pattern finds no name, and that counts as success with nothing copied.
  const std::vector<pattern_case> cases = {
      {"^user\\.keep", {"user.keep.one", "user.keep2"}},
      // Not anchored: found anywhere in the name.
      {"keep", {"user.keep.one", "user.keep2", "user.xkeep"}},
      {"^user\\.keep\\.one$", {"user.keep.one"}},
      {"other\\|xkeep", {"user.other", "user.xkeep"}},
      {"^trusted\\.", {}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new file for each pattern, because copying adds attributes without removing those already
    // there.
    std::string dst = fresh_destination("dst" + std::to_string(n++));
    auto outcome = copy_selected(dst, c.pattern);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(user_attributes(dst), c.copied);
    for (const auto &name : c.copied) EXPECT_EQ(attribute_value(dst, name), "value of " + name);
  }
}

TEST_F(XattrTest, TheLibrarysOwnCheckStillApplies) {
  // Names the system's attribute configuration says never to copy stay
  // behind whatever the pattern says.
  set_attribute(src_, "user.Beagle.index", "skip me");
  std::string dst = fresh_destination("dst");
  // The pattern would accept user.Beagle.index too, so its absence comes from the library's check,
  // which xattr_name_selected asks first. The result depends on the system's attribute
  // configuration listing that name.
  auto outcome = copy_selected(dst, "^user\\.");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(user_attributes(dst),
            (std::vector<std::string>{"user.keep.one", "user.keep2", "user.other", "user.xkeep"}));
}

TEST_F(XattrTest, InvalidPatternEndsTheProgramBeforeCopying) {
  std::string dst = fresh_destination("dst");
  auto outcome = run_in_child([&] {
    copy_settings co = settings_with("^user\\.[keep");
    // The unclosed bracket makes the compilation fail, and error with status 1 ends the child
    // inside this call. The return of 0 below would be seen only if the call came back.
    copy_extended_attributes(src_.c_str(), dst.c_str(), &co);
    return 0;
  });
  EXPECT_EQ(outcome.status, 1);
  const std::string start = "brindle: ^user\\.[keep: invalid regular expression: ";
  EXPECT_EQ(outcome.err.substr(0, start.size()), start);
  // The reason is worded by the regex library, so it is only required to be there: at least one
  // character besides the final newline.
  EXPECT_GT(outcome.err.size(), start.size() + 1);
  EXPECT_EQ(outcome.err.back(), '\n');
  EXPECT_TRUE(user_attributes(dst).empty());
}

TEST_F(XattrTest, ThePatternIsCompiledOncePerTextObject) {
  // The text is known by its address: changing the characters behind the
  // same address does not recompile, another address does.
  std::string first = fresh_destination("first");
  std::string second = fresh_destination("second");
  std::string third = fresh_destination("third");
  // All three copies share one child, since the compiled pattern is remembered per process.
  auto outcome = run_in_child([&] {
    static char pattern[] = "^user\\.keep2";
    copy_settings co = settings_with(pattern);
    int r = copy_extended_attributes(src_.c_str(), first.c_str(), &co);
    // Both texts are 12 characters long, so the new one fits the array exactly, closing null
    // included.
    std::strcpy(pattern, "^user\\.other");
    r |= copy_extended_attributes(src_.c_str(), second.c_str(), &co);
    // The same characters as the array now holds, but at another address, which is what triggers a
    // new compilation.
    static const char other_text[] = "^user\\.other";
    co.xattr_name_pattern = other_text;
    r |= copy_extended_attributes(src_.c_str(), third.c_str(), &co);
    return r;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(user_attributes(first), std::vector<std::string>{"user.keep2"});
  // The array already read other at this point, yet the pattern compiled from keep2 was still in
  // use.
  EXPECT_EQ(user_attributes(second), std::vector<std::string>{"user.keep2"});
  EXPECT_EQ(user_attributes(third), std::vector<std::string>{"user.other"});
}

// A failure inside the library is reported through our callbacks: once,
// with the name quoted our way and the error number the library left.
TEST(XattrReporting, MessagesCarryTheSavedErrorNumber) {
  temp_dir dir;
  // The newline in the name shows whether the name went through the quoting callback, which has to
  // turn it into a backslash and an n.
  const std::string missing = dir / "a\nb";
  const std::string dst = dir / "dst";
  testkit::write_file(dst, "data");
  auto outcome = run_in_child([&] {
    copy_settings co = settings_with("^user\\.");
    return copy_extended_attributes(missing.c_str(), dst.c_str(), &co) != 0 ? 1 : 0;
  });
  EXPECT_EQ(outcome.status, 1);
  const std::string quoted = "`" + (dir / "a") + "\\nb'";
  EXPECT_EQ(outcome.err.rfind("brindle: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find(quoted), std::string::npos) << outcome.err;
  const std::string saved = ": No such file or directory\n";
  // Stops the test here if the message is too short, since the subtraction below would wrap around
  // and substr would throw.
  ASSERT_GE(outcome.err.size(), saved.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - saved.size()), saved);
  // A single newline proves two things: one message was written, and the newline in the file name
  // did not get through unquoted.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
}

}  // namespace
