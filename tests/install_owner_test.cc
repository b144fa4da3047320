// Owner and group: by name or by number, names taking precedence over
// numbers, invalid texts, and the failure of an unprivileged user to give
// files away.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// install in a root of its own whose user and group databases are the
// given texts, so that names can be tested that the machine does not have.
// It works at the top of that root, with relative names.
class with_databases {
 public:
  with_databases(const std::string &passwd, const std::string &group)
      : root(testkit::program_path("install")) {
    testkit::make_dir(root / "etc");
    write_file(root / "etc/passwd", passwd);
    write_file(root / "etc/group", group);
    write_file(root / "etc/nsswitch.conf", "passwd: files\ngroup: files\n");
  }

  run_result install(const std::vector<std::string> &args) const {
    run_spec spec;
    spec.argv = {"install"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = root.path();
    spec.env.push_back("LD_LIBRARY_PATH=" + root.library_path());
    spec.in_child = [] {
      if (chroot(".") != 0) testkit::child_setup_failed("chroot");
    };
    return testkit::run(root.program(), spec);
  }

  testkit::program_root root;
};

TEST(InstallOwner, OwnerAndGroupByNameOrNumber) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::vector<std::string> options;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {{"-o", "root"}, 0, 0},
      {{"-o", "nobody"}, 65534, 0},
      {{"-o", "65534"}, 65534, 0},
      {{"--owner=1234"}, 1234, 0},
      // Base 0: hexadecimal and octal, anything after the number ignored.
      {{"-o", "0x10"}, 16, 0},
      {{"-o", "020"}, 16, 0},
      {{"-o", "12abc"}, 12, 0},
      {{"-o", " 7"}, 7, 0},
      {{"-g", "nogroup"}, 0, 65534},
      {{"-g", "0x20"}, 0, 32},
      {{"--group=4321"}, 0, 4321},
      {{"--gr", "040"}, 0, 32},
      {{"-o", "nobody", "-g", "nogroup"}, 65534, 65534},
      {{"--ow", "99", "-g", "98"}, 99, 98},
  };
  temp_dir dir;
  write_file(dir / "src", "data");
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.back());
    std::string dest = "f";
    dest += std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-m", "4755", "src", dest});
    auto r = install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st = testkit::lstat_of(dir / dest);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
  }
}

TEST(InstallOwner, ANameWinsOverItsReadingAsANumber) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to enter a root of its own";
  const with_databases system(
      "root:x:0:0:root:/root:/bin/sh\n"
      "1234:x:4321:4321::/:/bin/sh\n"
      "0x10:x:777:777::/:/bin/sh\n",
      "root:x:0:\n42:x:24:\n");
  const testkit::program_root &root = system.root;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's run-time cannot start without it.
  if (!root.proc().mounted()) GTEST_SKIP() << "no /proc in the root: " << root.proc().error();
#endif
  write_file(root / "src", "data");
  auto r = system.install({"-o", "1234", "-g", "42", "src", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::lstat_of(root / "a").st_uid, 4321u);
  EXPECT_EQ(testkit::lstat_of(root / "a").st_gid, 24u);

  r = system.install({"-o", "0x10", "-g", "43", "src", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::lstat_of(root / "b").st_uid, 777u);
  EXPECT_EQ(testkit::lstat_of(root / "b").st_gid, 43u);

  // Directories of -d and -D get them as well.
  r = system.install({"-o", "1234", "-g", "42", "-d", "d1/d2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::lstat_of(root / "d1").st_uid, 4321u);
  EXPECT_EQ(testkit::lstat_of(root / "d1/d2").st_gid, 24u);
  r = system.install({"-D", "-o", "1234", "-g", "42", "-m", "600", "src", "l1/l2/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *name : {"l1", "l1/l2", "l1/l2/f"}) {
    struct stat st = testkit::lstat_of(root / name);
    EXPECT_EQ(st.st_uid, 4321u) << name;
    EXPECT_EQ(st.st_gid, 24u) << name;
  }
  EXPECT_EQ(testkit::mode_of(root / "l1/l2"), 0755u);
}

TEST(InstallOwner, InvalidOwnerOrGroupIsFatalBeforeAnythingIsTouched) {
  // The options; the operands src and dest follow them.
  const failure_case cases[] = {
      {{"-o", "no-such-user"}, "install: invalid user `no-such-user'\n"},
      {{"-o", "-1"}, "install: invalid user `-1'\n"},
      {{"-o", " -1"}, "install: invalid user ` -1'\n"},
      {{"-o", "4294967296"}, "install: invalid user `4294967296'\n"},
      // The system reads this id as "leave unchanged".
      {{"-o", "4294967295"}, "install: invalid user `4294967295'\n"},
      {{"-o", "0xffffffff"}, "install: invalid user `0xffffffff'\n"},
      {{"-o", ""}, "install: invalid user `'\n"},
      {{"-o", "x12"}, "install: invalid user `x12'\n"},
      {{"-o", "bad\nname"}, "install: invalid user `bad\\nname'\n"},
      {{"-g", "no-such-group"}, "install: invalid group `no-such-group'\n"},
      {{"-g", "-5"}, "install: invalid group `-5'\n"},
      {{"-g", "99999999999"}, "install: invalid group `99999999999'\n"},
      {{"-g", "4294967295"}, "install: invalid group `4294967295'\n"},
      {{"-o", "bad-user", "-g", "bad-group"}, "install: invalid user `bad-user'\n"},
      {{"-g", "bad-group", "-o", "bad-user"}, "install: invalid user `bad-user'\n"},
      {{"-o", "root", "-g", "bad-group"}, "install: invalid group `bad-group'\n"},
      {{"-d", "-o", "bad-user"}, "install: invalid user `bad-user'\n"},
  };
  temp_dir dir;
  write_file(dir / "src", "data");
  for (failure_case c : cases) {
    c.args.insert(c.args.end(), {"src", "dest"});
    expect_failure(c, in_dir(dir.path()));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"src"});
  }
}

TEST(InstallOwner, UnprivilegedUserCannotGiveFilesAway) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "work");
  write_file(dir / "work/src", "data");
  write_file(dir / "work/src2", "data2");
  testkit::give_to_unprivileged(dir / "work");
  const std::string eperm = "Operation not permitted";

  auto r = install({"-o", "0", "-m", "644", "src", "dest"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change ownership of `dest': " + eperm + "\n");
  // Nothing is installed, and nothing is left of the attempt.
  EXPECT_EQ(entries(dir / "work"), (std::vector<std::string>{"src", "src2"}));

  // A group the user is not a member of; every source is still tried.
  testkit::make_dir(dir / "work/out");
  testkit::give_to_unprivileged(dir / "work/out");
  r = install({"-g", "0", "src", "src2", "out"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change ownership of `out/src': " + eperm + "\n" +
                       "install: cannot change ownership of `out/src2': " + eperm + "\n");
  EXPECT_EQ(entries(dir / "work/out"), std::vector<std::string>{});

  // Without -o and -g, or giving the file to oneself, all is well.
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{}, {"-o", "65534"}, {"-o", "nobody", "-g", "nogroup"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-m", "640", "src", "mine"});
    r = install(args, unprivileged_in(dir / "work"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::mode_of(dir / "work/mine"), 0640u);
  }

  // Directories: the owner change of a new directory fails the same way.
  r = install({"-d", "-o", "0", "newdir"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change owner and/or group of `newdir': " + eperm + "\n");
}

}  // namespace
