// Access checks ("-r", "-w", "-x") and ownership tests ("-O", "-G") as
// root, as the unprivileged user, and with real and effective IDs apart.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::expect_outcomes;
using test_cases::is_false;
using test_cases::is_true;
using test_cases::outcome_case;
using testkit::unprivileged_gid;
using testkit::unprivileged_uid;

// A file of the fixture with its owner and mode, and what each letter of
// "rwxOG" gives for root and for the unprivileged user.
struct access_case {
  const char *name;
  bool owned_by_nobody;
  mode_t mode;
  const char *true_for_root;
  const char *true_for_nobody;
};

// Regular files unless the name says "dir".
constexpr access_case access_cases[] = {
    {"root-0600", false, 0600, "rwOG", ""},
    {"root-0644", false, 0644, "rwOG", "r"},
    {"root-0755", false, 0755, "rwxOG", "rx"},
    {"root-0000", false, 0000, "rwOG", ""},
    {"root-0100", false, 0100, "rwxOG", ""},
    {"root-0001", false, 0001, "rwxOG", "x"},
    {"root-0002", false, 0002, "rwOG", "w"},
    {"root-0010", false, 0010, "rwxOG", ""},
    {"nobody-0600", true, 0600, "rw", "rwOG"},
    {"nobody-0400", true, 0400, "rw", "rOG"},
    {"nobody-0200", true, 0200, "rw", "wOG"},
    {"nobody-0100", true, 0100, "rwx", "xOG"},
    {"nobody-0000", true, 0000, "rw", "OG"},
    // The owner's bits decide for the owner, even when others may do more.
    {"nobody-0077", true, 0077, "rwx", "OG"},
    {"nobody-0070", true, 0070, "rwx", "OG"},
    {"dir-root-0700", false, 0700, "rwxOG", ""},
    {"dir-root-0755", false, 0755, "rwxOG", "rx"},
    {"dir-root-0000", false, 0000, "rwxOG", ""},
    {"dir-nobody-0700", true, 0700, "rwx", "rwxOG"},
    {"dir-nobody-0500", true, 0500, "rwx", "rxOG"},
};

class TestAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root())
      GTEST_SKIP() << "the fixture needs files owned by root and 65534";
    for (const auto &c : access_cases) {
      std::string path = dir / c.name;
      if (std::string(c.name).rfind("dir-", 0) == 0)
        testkit::make_dir(path, c.mode);
      else
        testkit::write_file(path, "#!/bin/sh\n", c.mode);
      if (c.owned_by_nobody)
        testkit::give_to_unprivileged(path);
      else
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
  }

  std::vector<outcome_case> cases_for(bool as_root) {
    std::vector<outcome_case> cases;
    for (const auto &c : access_cases) {
      std::string holds = as_root ? c.true_for_root : c.true_for_nobody;
      for (char letter : std::string("rwxOG")) {
        std::vector<std::string> args = {std::string("-") + letter, dir / c.name};
        cases.push_back(holds.find(letter) != std::string::npos ? is_true(args) : is_false(args));
      }
    }
    for (char letter : std::string("rwxOG"))
      cases.push_back(is_false({std::string("-") + letter, dir / "missing"}));
    return cases;
  }

  testkit::temp_dir dir;
};

TEST_F(TestAccess, AsRoot) {
  expect_outcomes(cases_for(true));
}

TEST_F(TestAccess, AsTheUnprivilegedUser) {
  testkit::run_spec spec;
  spec.unprivileged = true;
  expect_outcomes(cases_for(false), spec);
}

TEST_F(TestAccess, GroupTestIgnoresSupplementaryGroupsButAccessDoesNot) {
  // A file of group 4242, readable by that group only; the process is
  // 65534 with 4242 as a supplementary group.
  const std::string file = dir / "group-file";
  testkit::write_file(file, "x", 0040);
  ASSERT_EQ(chown(file.c_str(), 0, 4242), 0);
  testkit::run_spec spec;
  spec.in_child = [] {
    gid_t groups[] = {4242};
    if (setgroups(1, groups) != 0) testkit::child_setup_failed("setgroups");
    if (setgid(unprivileged_gid) != 0) testkit::child_setup_failed("setgid");
    if (setuid(unprivileged_uid) != 0) testkit::child_setup_failed("setuid");
  };
  expect_outcomes({is_true({"-r", file}), is_false({"-w", file}), is_false({"-G", file}),
                   is_false({"-O", file})},
                  spec);
}

// A run whose real and effective IDs differ.  Such a process may not be
// traced, so a sanitizer build's leak checker (which must stop the process
// to scan it) is switched off; other builds ignore the variable.
// Root is one side, the unprivileged user and group the other.
testkit::run_spec mixed_ids_run(bool effective_is_root) {
  testkit::run_spec spec;
  spec.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  spec.in_child = [effective_is_root] {
    gid_t real_gid = effective_is_root ? unprivileged_gid : 0;
    uid_t real_uid = effective_is_root ? unprivileged_uid : 0;
    gid_t effective_gid = effective_is_root ? 0 : unprivileged_gid;
    uid_t effective_uid = effective_is_root ? 0 : unprivileged_uid;
    if (setgroups(0, nullptr) != 0) testkit::child_setup_failed("setgroups");
    if (setregid(real_gid, effective_gid) != 0) testkit::child_setup_failed("setregid");
    if (setreuid(real_uid, effective_uid) != 0) testkit::child_setup_failed("setreuid");
  };
  return spec;
}

TEST_F(TestAccess, EffectiveRootDecidesForARealUnprivilegedUser) {
  const std::string root_only = dir / "root-0600", nobodys = dir / "nobody-0600";
  expect_outcomes(
      {
          is_true({"-r", root_only}),
          is_true({"-w", root_only}),
          is_true({"-r", nobodys}),
          is_true({"-O", root_only}),
          is_true({"-G", root_only}),
          is_false({"-O", nobodys}),
          // After each check the IDs are as before: later checks and the
          // ownership tests still see effective root.
          is_true({"-r", root_only, "-a", "-w", root_only, "-a", "-O", root_only, "-a", "-G",
                   root_only}),
          is_true({"-r", nobodys, "-a", "-r", root_only, "-a", "-r", root_only}),
          is_false({"-x", root_only, "-o", "-O", nobodys}),
      },
      mixed_ids_run(true));
}

TEST_F(TestAccess, EffectiveUnprivilegedUserDecidesForARealRoot) {
#if defined(__SANITIZE_ADDRESS__)
  // With an unprivileged effective ID the process cannot read its own
  // environment through /proc, where the sanitizer runtime looks for its
  // options, so its leak checker cannot be switched off and fails the run.
  GTEST_SKIP() << "not possible in a sanitizer build";
#endif
  const std::string root_only = dir / "root-0600", nobodys = dir / "nobody-0600";
  expect_outcomes(
      {
          is_false({"-r", root_only}),
          is_false({"-w", root_only}),
          is_true({"-r", nobodys}),
          is_true({"-w", nobodys}),
          is_false({"-x", nobodys}),
          is_true({"-O", nobodys}),
          is_true({"-G", nobodys}),
          is_false({"-O", root_only}),
          is_true({"-r", nobodys, "-a", "!", "-r", root_only, "-a", "-O", nobodys, "-a", "-r",
                   nobodys}),
      },
      mixed_ids_run(false));
}

// A set-group-ID copy of the program, of group 4242, run as the
// unprivileged user: the user IDs are both 65534, the real group ID 65534
// and the effective one 4242.  The files are root's, so for this user only
// their group and other bits count: group 4242 or 65534, and what "rwxOG"
// give for the effective group.
struct group_case {
  const char *name;
  gid_t group;
  mode_t mode;
  const char *true_letters;
};

constexpr gid_t effective_group = 4242;

constexpr group_case group_cases[] = {
    {"effective-group-0040", effective_group, 0040, "rG"},
    {"effective-group-0020", effective_group, 0020, "wG"},
    {"effective-group-0010", effective_group, 0010, "xG"},
    // The group's bits decide for the group, even when others may do more.
    {"effective-group-0007", effective_group, 0007, "G"},
    {"real-group-0070", unprivileged_gid, 0070, ""},
    {"real-group-0007", unprivileged_gid, 0007, "rwx"},
};

TEST_F(TestAccess, EffectiveGroupDecidesWhenOnlyTheGroupIDsDiffer) {
#if defined(__SANITIZE_ADDRESS__)
  // The set-group-ID run cannot read its own environment through /proc,
  // where the sanitizer runtime looks for its options, so its leak checker
  // cannot be switched off and fails the run.
  GTEST_SKIP() << "not possible in a sanitizer build";
#endif
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the scratch file system ignores set-ID bits";
  const std::string program = dir / "set-group-id-test";
  testkit::write_file(program, testkit::read_file(testkit::program_path("test")), 0755);
  ASSERT_EQ(chown(program.c_str(), 0, effective_group), 0);
  ASSERT_EQ(chmod(program.c_str(), 02755), 0);

  std::vector<test_cases::outcome_case> cases;
  for (const auto &c : group_cases) {
    const std::string path = dir / c.name;
    testkit::write_file(path, "#!/bin/sh\n", c.mode);
    ASSERT_EQ(chown(path.c_str(), 0, c.group), 0);
    for (char letter : std::string("rwxOG")) {
      std::vector<std::string> args = {std::string("-") + letter, path};
      cases.push_back(std::string(c.true_letters).find(letter) != std::string::npos
                          ? is_true(args)
                          : is_false(args));
    }
  }
  // After each check the IDs are as before: later checks and the group
  // test still see the effective group.
  const std::string readable = dir / "effective-group-0040", closed = dir / "real-group-0070";
  cases.push_back(is_true({"-r", readable, "-a", "!", "-r", closed, "-a", "-G", readable, "-a",
                           "-r", readable, "-a", "!", "-G", closed}));

  testkit::run_spec spec;
  spec.unprivileged = true;
  expect_outcomes(cases, spec, program);
}

TEST_F(TestAccess, WritingIsRefusedOnAReadOnlyFileSystemEvenToRoot) {
  testkit::make_dir(dir / "mnt");
  testkit::scoped_tmpfs fs(dir / "mnt");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  const std::string file = dir / "mnt/file";
  testkit::write_file(file, "x", 0777);
  expect_outcomes({is_true({"-w", file}), is_true({"-w", dir / "mnt"})});
  ASSERT_EQ(mount(nullptr, (dir / "mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  expect_outcomes({is_false({"-w", file}), is_true({"-r", file}), is_true({"-x", file}),
                   is_false({"-w", dir / "mnt"})});
  testkit::run_spec spec;
  spec.unprivileged = true;
  expect_outcomes({is_false({"-w", file}), is_true({"-r", file})}, spec);
}

}  // namespace
