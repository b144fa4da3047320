// The permission bits install gives: the default, octal and symbolic -m
// (applied to an empty mode), invalid modes, and independence from the
// caller's umask.
#include <gtest/gtest.h>

#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::temp_dir;

// Each test works in its own temporary directory: it writes a source there, runs install with mode
// options and compares the exit status, the error text and the resulting permission bits with
// octal values written out by hand. Tables hold the variants, and a trace names the one that
// fails. Runs within a test share the directory, so a destination gets a new name, is removed
// first or is knowingly replaced. The tests that need another owner or user start as root and skip
// otherwise.
TEST(InstallModes, FilesGetExactlyTheModeGiven) {
  struct Case {
    std::vector<std::string> mode_args;
    mode_t expected;
  };
  // X adds execute only where some execute bit is already set or the target is a directory. So a+X
  // on an empty mode stays 0, while u=rwx,a+X goes from 0700 to 0711. In u=rwx,g=u the group
  // copies the owner's 7, giving 0770.
  const Case cases[] = {
      {{}, 0755},
      {{"-m", "644"}, 0644},
      {{"-m", "0644"}, 0644},
      {{"-m", "00600"}, 0600},
      {{"-m", "0"}, 0},
      {{"-m", "4755"}, 04755},
      {{"-m", "2711"}, 02711},
      {{"-m", "1777"}, 01777},
      {{"-m", "7777"}, 07777},
      // A symbolic mode starts from no bits at all.
      {{"-m", "u+x"}, 0100},
      {{"-m", "a=rX"}, 0444},
      {{"-m", "a+X"}, 0},
      {{"-m", "u=rwx,a+X"}, 0711},
      {{"-m", "u=rw,go=r"}, 0644},
      {{"-m", "a=rwx,g-w"}, 0757},
      {{"-m", "ug+rx"}, 0550},
      {{"-m", "u=rwx,g=u"}, 0770},
      {{"-m", "u+s"}, 04000},
      {{"-m", "u=rwxs,go=rx"}, 04755},
      {{"-m", "g+s,o+t"}, 03000},
      {{"-m", "="}, 0},
      {{"-m", "u+x,"}, 0100},
      {{"--mode=go=w"}, 0022},
  };
  temp_dir dir;
  // The source's 0600 differs from the default 0755, so a mode copied from the source would fail
  // the first case.
  testkit::write_file(dir / "src", "data", 0600);
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = "f";
    // A new name for each case (f0, f1, ...) keeps an earlier file's bits from passing for this
    // one's.
    dest += std::to_string(n++);
    // The default case has no arguments, and back() on an empty vector is undefined.
    SCOPED_TRACE(c.mode_args.empty() ? "(default)" : c.mode_args.back());
    std::vector<std::string> args = c.mode_args;
    args.insert(args.end(), {"src", dest});
    auto r = install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::mode_of(dir / dest), c.expected);
    EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / dest).st_mode));
    // Modes such as 0100 or 0022 deny the owner reading, so only root can check the contents then.
    if ((c.expected & 0400) != 0 || testkit::running_as_root()) {
      EXPECT_EQ(testkit::read_file(dir / dest), "data");
    }
  }
}

TEST(InstallModes, InvalidModesAreFatalBeforeAnythingIsInstalled) {
  // 010000 is one above the highest mode, 07777. A lone comma is refused, although the trailing
  // one in "u+x," is accepted above.
  const char *const cases[] = {
      "010000", "77777", "ug",   "u",    "8",    "0x1ff", "",
      ",",      "u+y",   "u+x;", "u+rg", "755x", "-1",    "u=rw,x",
  };
  temp_dir dir;
  testkit::write_file(dir / "src", "data");
  for (const char *mode : cases) {
    const std::string err = std::string("install: invalid mode `") + mode + "'\n";
    expect_failure({{"-m", mode, "src", "dest"}, err}, in_dir(dir.path()));
    expect_failure({{"-d", "-m", mode, "newdir"}, err}, in_dir(dir.path()));
  }
  // One look at the end covers both forms of every case, since a dest or newdir made by any of
  // them would still be there.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"src"});
}

TEST(InstallModes, TheUmaskOfTheCallerDoesNotLimitTheMode) {
  temp_dir dir;
  testkit::write_file(dir / "src", "data");
  // A mask of 022 would cut 0666 to 0644, and 0777 would leave no bits at all, so the bits
  // expected below cannot come from creation under the mask alone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // The directories must be made anew under each mask, or the bits of the previous pass would be
    // checked.
    testkit::remove_tree(dir / "out");
    run_spec spec = in_dir(dir.path());
    spec.umask = mask;
    auto r = install({"-d", "out/a/b"}, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::mode_of(dir / "out"), 0755u);
    EXPECT_EQ(testkit::mode_of(dir / "out/a/b"), 0755u);

    r = install({"-m", "666", "src", "out/f"}, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::mode_of(dir / "out/f"), 0666u);

    // With -D the -m mode goes to the file only; the leading directories x and x/y get 0755.
    r = install({"-D", "-m", "640", "src", "out/x/y/g"}, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::mode_of(dir / "out/x"), 0755u);
    EXPECT_EQ(testkit::mode_of(dir / "out/x/y"), 0755u);
    EXPECT_EQ(testkit::mode_of(dir / "out/x/y/g"), 0640u);
  }
}

TEST(InstallModes, DirectoriesGetTheModeToo) {
  temp_dir dir;
  struct Case {
    std::string mode;
    mode_t expected;
  };
  // 500 ends with parents their owner cannot write to, although the next level still has to be
  // made inside them.
  const Case cases[] = {
      {"700", 0700}, {"2750", 02750}, {"u=rwx,g=rx", 0750}, {"1777", 01777}, {"500", 0500}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    std::string top = "d";
    top += std::to_string(n++);
    auto r = install({"-d", "-m", c.mode, top + "/in/last"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::mode_of(dir / (top + "/in/last")), c.expected);
    // mkdir cannot give a new directory the set-group-ID bit itself.
    if ((c.expected & 02000) == 0) {
      // Unlike with -D, the parents that -d makes get the -m mode too.
      EXPECT_EQ(testkit::mode_of(dir / top), c.expected);
      EXPECT_EQ(testkit::mode_of(dir / (top + "/in")), c.expected);
    }
  }
  // An existing directory gets the mode again.
  testkit::make_dir(dir / "old", 0700);
  auto r = install({"-d", "-m", "751", "old"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::mode_of(dir / "old"), 0751u);
}

TEST(InstallModes, SetUserIdSurvivesTheOwnerChange) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  temp_dir dir;
  testkit::write_file(dir / "src", "data");
  // Changing the owner of an executable file clears its set-ID bits on Linux, so 06755 is left
  // only if the mode is set after the ownership.
  auto r = install({"-o", "65534", "-g", "65534", "-m", "6755", "src", "dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = testkit::lstat_of(dir / "dest");
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(InstallModes, UnprivilegedUserGetsTheModeAndOwnsTheFile) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "work");
  // The user needs to own the directory to create dest in it; src is written afterwards and is
  // readable through its 0644.
  testkit::give_to_unprivileged(dir / "work");
  testkit::write_file(dir / "work/src", "data", 0644);
  // Every pass installs over the dest of the pass before, so a set-user-ID file is replaced by a
  // plain one and that by one without any bits.
  for (const char *mode : {"4755", "u=rw", "0"}) {
    SCOPED_TRACE(mode);
    auto r = install({"-m", mode, "src", "dest"}, unprivileged_in(dir / "work"));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st = testkit::lstat_of(dir / "work/dest");
    EXPECT_EQ(st.st_uid, testkit::unprivileged_uid);
    EXPECT_EQ(st.st_mode & 07777, std::string(mode) == "4755" ? 04755u
                                  : std::string(mode) == "0"  ? 0u
                                                              : 0600u);
  }
}

}  // namespace
