#include "dirpath/dirpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"

namespace {

using testkit::temp_dir;

// Minus one tells chown to leave that id alone. With both ids at -1, ids_requested is false and
// create_directory_path makes no chown call at all.
constexpr uid_t keep_owner = static_cast<uid_t>(-1);
constexpr gid_t keep_group = static_cast<gid_t>(-1);
constexpr uid_t nobody = testkit::unprivileged_uid;
constexpr gid_t nogroup = testkit::unprivileged_gid;
const char *const creating = "creating directory %s";

// Arguments and surroundings of one call; the defaults are the plain case, so a test names just
// what it varies. Designated initializers must keep the declaration order, so moving a field can
// break the tests' compilation.
struct call {
  std::string path;
  mode_t mode = 0755;
  mode_t intermediate = 0755;
  uid_t owner = keep_owner;
  gid_t group = keep_group;
  const char *report = creating;
  std::string cwd;  // working directory of the call
  // Zero lets the last directory arrive with its mode uncut, so tests that set no mask can compare
  // modes exactly.
  mode_t mask = 0;  // umask of the call
  bool unprivileged = false;
};

// Starts out as a failure: -1 is neither result of create_directory_path, so when the child ends
// abnormally the caller's own expectations fail too.
struct outcome {
  int result = -1;
  bool same_cwd = false;
  bool same_umask = false;
  std::string err;
};

// Runs create_directory_path in a child and checks there that it came back
// to the directory and the umask it started with.
outcome create_in_child(const call &c) {
  auto child = testkit::run_in_child(
      [&] {
        // Statuses of 100 and up mark a setup that went wrong or an unexpected result; they lie
        // clear of the packed answers 0 to 7. An empty cwd leaves the child where it is.
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) return 100;
        umask(c.mask);
        struct stat before, after;
        if (stat(".", &before) != 0) return 101;
        int result = create_directory_path(c.path.c_str(), c.mode, c.intermediate, c.owner, c.group,
                                           c.report);
        // Anything but 0 or 1 would spill into the bits used below for the two other findings.
        if (result != 0 && result != 1) return 102;
        // Device and inode together identify the directory, whatever name it was reached by.
        bool same_cwd = stat(".", &after) == 0 && after.st_dev == before.st_dev &&
                        after.st_ino == before.st_ino;
        // The umask can be read just by setting a new one; the 0 left behind does not matter, as
        // the child ends here.
        bool same_umask = umask(0) == c.mask;
        // Bit 1 is the call's result, 2 a changed directory, 4 a changed umask. A status of 5 thus
        // means that the call failed and lost the umask but came back to its directory.
        return result | (same_cwd ? 0 : 2) | (same_umask ? 0 : 4);
      },
      c.unprivileged);
  outcome o;
  o.err = child.err;
  // Outside 0 to 7 there is nothing to unpack: the test is failed here, with the child's messages,
  // and the outcome keeps its failing defaults.
  if (child.status < 0 || child.status >= 8) {
    ADD_FAILURE() << "child ended with status " << child.status << " signal " << child.signal
                  << "\n"
                  << child.err;
    return o;
  }
  o.result = child.status & 1;
  o.same_cwd = (child.status & 2) == 0;
  o.same_umask = (child.status & 4) == 0;
  return o;
}

// error() puts the program name and a colon before a message and a newline after it; adding both
// here leaves the tests with the bare messages, in the order they are expected.
std::string lines(std::initializer_list<std::string> each) {
  std::string all;
  for (const auto &line : each) all += "install: " + line + "\n";
  return all;
}

// The `creating` text with the name quoted. The name goes in as it stands, so an apostrophe must
// be given already escaped, as in `new dir/it\'s`.
std::string reported(const std::string &name) {
  return "creating directory `" + name + "'";
}

// A fixture directory that belongs to the unprivileged user.
void give(const temp_dir &dir) {
  testkit::give_to_unprivileged(dir.path());
}

mode_t mode_at(const std::string &path) {
  return testkit::mode_of(path);
}
bool is_dir_at(const std::string &path) {
  struct stat st;
  // lstat looks at the last name itself, so a symbolic link to a directory does not pass for one
  // that was made.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False comes about in two ways. `to-f` leads to a regular file, which the type check refuses;
// `f/`, the dangling link and the empty name make stat itself fail.
TEST(IsDirectory, FollowsLinksAndTreatsFailureAsFalse) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  testkit::write_file(dir / "f", "");
  testkit::make_symlink("d", dir / "to-d");
  testkit::make_symlink("f", dir / "to-f");
  testkit::make_symlink("missing", dir / "dangling");
  struct case_ {
    std::string name;
    bool expected;
  } cases[] = {
      {dir / "d", true},
      {dir / "d/", true},
      {dir / "to-d", true},
      {dir / "to-d/.", true},
      {dir / "f", false},
      {dir / "f/", false},
      {dir / "to-f", false},
      {dir / "dangling", false},
      {dir / "missing", false},
      {"", false},
      {"/", true},
  };
  for (const auto &c : cases) EXPECT_EQ(is_directory(c.name.c_str()), c.expected) << c.name;
}

// Takes each way through ensure_directory: made, found as a directory, blocked by a file, and
// impossible to make. Messages must carry `shown` and not the name used for the calls, since the
// walk passes a short component as the name and the longer path for display.
TEST(EnsureDirectory, CreatesOrAcceptsADirectoryAndNamesTheDisplayName) {
  temp_dir dir;
  testkit::make_dir(dir / "old", 0700);
  testkit::write_file(dir / "file", "");
  testkit::make_symlink("missing", dir / "dangling");
  struct case_ {
    std::string name;
    int result;
    int created;  // -1: do not ask
    std::string err;
  } cases[] = {
      {"new", 0, 1, ""},
      {"new2", 0, -1, ""},
      {"old", 0, 0, ""},
      {"file", 1, 0, lines({"`shown' exists but is not a directory"})},
      {"missing/new", 1, 0, lines({"cannot create directory `shown': No such file or directory"})},
      {"dangling", 1, 0, lines({"cannot create directory `shown': File exists"})},
      {"", 1, 0, lines({"cannot create directory `shown': No such file or directory"})},
  };
  // The cases share one tree, so what one child makes is there for the next; a second `new` would
  // be found instead of created, hence `new2`.
  for (const auto &c : cases) {
    auto child = testkit::run_in_child([&] {
      if (chdir(dir.path().c_str()) != 0) return 100;
      // mkdir takes the umask out of the mode; with 0 the 0751 checked at the end arrives whole.
      umask(0);
      bool created = c.created == 0;  // the opposite of what is expected
      int result =
          ensure_directory(c.name.c_str(), "shown", 0751, c.created < 0 ? nullptr : &created);
      if (c.created >= 0 && created != (c.created == 1)) return 101;
      return result;
    });
    EXPECT_EQ(child.status, c.result) << c.name;
    EXPECT_EQ(child.err, c.err) << c.name;
  }
  EXPECT_EQ(mode_at(dir / "new"), 0751u);
  EXPECT_EQ(mode_at(dir / "old"), 0700u);  // an existing directory is left alone
}

// The opening stat succeeds in each of these calls, so the work is adjust_existing's and no walk
// starts.
TEST(CreateDirectoryPath, ExistingPathGetsModeOwnerAndGroupOnly) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "d", 0700);
  testkit::write_file(dir / "f", "");
  testkit::make_symlink("d", dir / "link");

  auto o = create_in_child({.path = "d", .mode = 0751, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");  // existing: nothing reported
  EXPECT_EQ(mode_at(dir / "d"), 0751u);

  // stat, chown and chmod follow the link, so `d` itself changes. The mode is set after the ids,
  // so 02750 is what remains, whatever the id change does to the set-ID bits.
  o = create_in_child(
      {.path = "link/", .mode = 02750, .owner = nobody, .group = nogroup, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(mode_at(dir / "d"), 02750u);
  EXPECT_EQ(testkit::stat_of(dir / "d").st_uid, nobody);
  EXPECT_EQ(testkit::stat_of(dir / "d").st_gid, nogroup);

  // The type is checked before any change, so the file keeps 0644 although 0755 was asked for.
  o = create_in_child({.path = "f", .cwd = dir.path()});
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, lines({"`f' exists but is not a directory"}));
  EXPECT_EQ(mode_at(dir / "f"), 0644u);
}

// A path whose status cannot be read at the start may still lead to a
// directory that exists (here through a new one and ".."; equally when the
// first status call fails or another process makes the directory
// meanwhile).  It was not created, so it is not reported as created, and
// like any existing path it gets its mode.
TEST(CreateDirectoryPath, LastDirectoryFoundThereGetsItsModeUnreported) {
  temp_dir dir;
  testkit::make_dir(dir / "there", 0755);
  // The first stat fails because `new` is missing. The walk makes and enters `new`, finds `..` and
  // enters it, then finds `there`. As `created` is false, give_ids_and_mode calls chmod even
  // though 0700 has no special bits.
  auto o = create_in_child({.path = "new/../there", .mode = 0700, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_EQ(o.err, lines({reported("new")}));
  EXPECT_EQ(mode_at(dir / "there"), 0700u);
}

// Root owns `roots`, so the user's chmod is refused. `mine` is the user's own: its mode may be
// changed, but it may not be handed to group 0. Either failure alone makes the result 1.
TEST(CreateDirectoryPath, ExistingPathFailuresAsTheUnprivilegedUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "roots", 0755);
  testkit::make_dir(dir / "mine", 0755);
  testkit::give_to_unprivileged(dir / "mine");

  auto o =
      create_in_child({.path = "roots", .mode = 0700, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, lines({"cannot change permissions of `roots': Operation not permitted"}));
  EXPECT_EQ(mode_at(dir / "roots"), 0755u);

  // The owner change fails, the mode change is still made.
  o = create_in_child(
      {.path = "mine", .mode = 0700, .group = 0, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, lines({"cannot change owner and/or group of `mine': Operation not permitted"}));
  EXPECT_EQ(mode_at(dir / "mine"), 0700u);
  EXPECT_EQ(testkit::stat_of(dir / "mine").st_gid, nogroup);
}

// Names are reported as written, up to the component just made. `a//b//c//` is first trimmed to
// `a//b//c`, then cut at the slash after each component: `a`, `a//b`, and last the whole text.
// Components `.` and `..` are walked too, but they are found there, so `./a/./b` reports just two
// directories.
TEST(CreateDirectoryPath, ReportsEachNewDirectoryInOrder) {
  struct case_ {
    std::vector<std::string> existing;
    std::string path;
    std::vector<std::string> made;  // as reported
    std::string deepest;            // what must now be a directory
  } cases[] = {
      {{}, "a/b/c", {"a", "a/b", "a/b/c"}, "a/b/c"},
      {{"a"}, "a/b/c", {"a/b", "a/b/c"}, "a/b/c"},
      {{"a", "a/b"}, "a/b/c", {"a/b/c"}, "a/b/c"},
      {{}, "a/b///", {"a", "a/b"}, "a/b"},
      {{}, "a//b", {"a", "a//b"}, "a/b"},
      {{}, "a//b//c//", {"a", "a//b", "a//b//c"}, "a/b/c"},
      {{}, "./a/./b", {"./a", "./a/./b"}, "a/b"},
      {{}, "a/../b", {"a", "a/../b"}, "b"},
      {{}, "new dir/it's", {"new dir", "new dir/it\\'s"}, "new dir/it's"},
      {{}, "x", {"x"}, "x"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    // A parent must come before its child in `existing`. 0711 differs from the 0755 of new
    // directories, so a stray mode change would show.
    for (const auto &e : c.existing) testkit::make_dir(dir / e, 0711);
    auto o = create_in_child({.path = c.path, .cwd = dir.path()});
    EXPECT_EQ(o.result, 0) << c.path;
    EXPECT_TRUE(o.same_cwd) << c.path;
    EXPECT_TRUE(o.same_umask) << c.path;
    std::string want;
    // Comparing the whole text also catches a message too many or out of order.
    for (const auto &m : c.made) want += "install: " + reported(m) + "\n";
    EXPECT_EQ(o.err, want) << c.path;
    EXPECT_TRUE(is_dir_at(dir / c.deepest)) << c.path;
    // Directories that existed keep their modes; new ones get 0755.
    for (const auto &e : c.existing) EXPECT_EQ(mode_at(dir / e), 0711u) << e;
    EXPECT_EQ(mode_at(dir / c.deepest), 0755u) << c.path;
  }
}

TEST(CreateDirectoryPath, WithoutReportNothingIsPrinted) {
  temp_dir dir;
  auto o = create_in_child({.path = "a/b/c", .report = nullptr, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(is_dir_at(dir / "a/b/c"));
}

TEST(CreateDirectoryPath, AbsolutePathsFromTheRootDown) {
  temp_dir dir;
  temp_dir elsewhere;
  const std::string path = dir / "p/q";
  // An absolute path starts with a chdir to the root, so the return to `elsewhere` is a real move.
  // The directories above `p` are found on the way and go unreported.
  auto o = create_in_child({.path = path, .cwd = elsewhere.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_EQ(o.err, lines({reported(dir / "p"), reported(dir / "p/q")}));
  EXPECT_TRUE(is_dir_at(dir / "p/q"));

  // skip_slashes passes both leading slashes, so the first component is a plain name, while the
  // message still shows the copy with its doubled slashes.
  const std::string doubled = "/" + dir.path() + "//r";  // leading "//" as written
  o = create_in_child({.path = doubled, .cwd = elsewhere.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err, lines({reported(doubled)}));
  EXPECT_TRUE(is_dir_at(dir / "r"));
}

// Worked through: 0777 under umask 022 gives the last directory 0755, while the intermediate ones,
// made under umask 0, keep 0777. 03777 has bits outside 0777, so a chmod follows, which the umask
// does not touch. 0500 and 0600 each lack one of the two bits in 0300, so such directories are
// made 0700 and corrected at the end.
TEST(CreateDirectoryPath, ModesOfIntermediateAndLastDirectories) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct case_ {
    mode_t mode;
    mode_t intermediate;
    mode_t mask;
    mode_t want_a, want_ab, want_abc;
  } cases[] = {
      {0755, 0755, 0, 0755, 0755, 0755},
      // Intermediate ones get their mode exactly; the last is made under
      // the caller's umask, and without special bits no chmod follows.
      {0777, 0777, 022, 0777, 0777, 0755},
      {0700, 0751, 077, 0751, 0751, 0700},
      // Special bits of the last directory come from an explicit chmod.
      {02755, 0755, 0, 0755, 0755, 02755},
      {03777, 0755, 022, 0755, 0755, 03777},
      // No owner write or search: made 0700, corrected at the end.
      {0755, 0500, 0, 0500, 0500, 0755},
      {0755, 0, 0, 0, 0, 0755},
      {0755, 0600, 022, 0600, 0600, 0755},
  };
  for (const auto &c : cases) {
    // Root passes permission checks that stop other users, so a directory closed too early would
    // go unnoticed in the root run; the unprivileged run shows it.
    for (bool unprivileged : {false, true}) {
      temp_dir dir;
      give(dir);
      auto o = create_in_child({.path = "a/b/c",
                                .mode = c.mode,
                                .intermediate = c.intermediate,
                                .cwd = dir.path(),
                                .mask = c.mask,
                                .unprivileged = unprivileged});
      // to_string writes the modes in decimal: 0755 appears as 493 in a failure message.
      std::string what = std::to_string(c.mode) + "/" + std::to_string(c.intermediate) +
                         (unprivileged ? " unprivileged" : " root");
      EXPECT_EQ(o.result, 0) << what << "\n" << o.err;
      EXPECT_TRUE(o.same_cwd) << what;
      EXPECT_TRUE(o.same_umask) << what;
      EXPECT_EQ(mode_at(dir / "a"), c.want_a) << what;
      EXPECT_EQ(mode_at(dir / "a/b"), c.want_ab) << what;
      EXPECT_EQ(mode_at(dir / "a/b/c"), c.want_abc) << what;
    }
  }
}

TEST(CreateDirectoryPath, ExistingIntermediateDirectoriesKeepTheirModes) {
  temp_dir dir;
  testkit::make_dir(dir / "a", 0775);
  // Only directories the walk made are noted for correction, so `a` is left out. 0500 still lets
  // the owner search, which is how the test can look at `a/b/c` without being root.
  auto o = create_in_child({.path = "a/b/c", .intermediate = 0500, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(mode_at(dir / "a"), 0775u);
  EXPECT_EQ(mode_at(dir / "a/b"), 0500u);
  EXPECT_EQ(mode_at(dir / "a/b/c"), 0755u);
}

TEST(CreateDirectoryPath, DeepestDirectoryIsCorrectedFirst) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // With 0 for intermediate directories, correcting a shallower one first
  // would lock the unprivileged user out of the deeper ones.
  temp_dir dir;
  give(dir);
  // The offsets noted for `a/b/c/d` are 1, 3 and 5. They are used from the last one back, cutting
  // the path to `a/b/c`, then `a/b`, then `a`.
  auto o = create_in_child(
      {.path = "a/b/c/d", .intermediate = 0, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(mode_at(dir / "a"), 0u);
  // Each mode is read before the chmod that opens the directory again, since that chmod replaces
  // the value under test.
  chmod((dir / "a").c_str(), 0700);
  EXPECT_EQ(mode_at(dir / "a/b"), 0u);
  chmod((dir / "a/b").c_str(), 0700);
  EXPECT_EQ(mode_at(dir / "a/b/c"), 0u);
  EXPECT_EQ(mode_at(dir / "a/b/c/d"), 0755u);
}

TEST(CreateDirectoryPath, OwnerAndGroupOfNewDirectoriesAsRoot) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "a", 0755);
  auto o = create_in_child({.path = "a/b/c", .owner = nobody, .group = nogroup, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(testkit::stat_of(dir / "a").st_uid, 0u);  // existed: unchanged
  for (const char *made : {"a/b", "a/b/c"}) {
    EXPECT_EQ(testkit::stat_of(dir / made).st_uid, nobody) << made;
    EXPECT_EQ(testkit::stat_of(dir / made).st_gid, nogroup) << made;
  }

  // Only the group: the owner stays root.
  o = create_in_child({.path = "g/h", .group = nogroup, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0);
  // A group alone makes ids_requested true, and the -1 passed beside it makes chown keep the
  // owner.
  EXPECT_EQ(testkit::stat_of(dir / "g/h").st_uid, 0u);
  EXPECT_EQ(testkit::stat_of(dir / "g/h").st_gid, nogroup);
}

TEST(CreateDirectoryPath, SpecialIntermediateBitsSurviveTheOwnerChange) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // Changing the group clears set-ID bits, so such directories are made
  // 0700 first and given their mode after the change.
  temp_dir dir;
  // 02755 has owner write and search, but its 02000 bit together with a requested group turns
  // `direct` off: `a` and `a/b` are made 0700, given the group, and get 02755 after the walk. For
  // `c` too, chown comes before chmod.
  auto o = create_in_child(
      {.path = "a/b/c", .mode = 02755, .intermediate = 02755, .group = nogroup, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(mode_at(dir / "a"), 02755u);
  EXPECT_EQ(mode_at(dir / "a/b"), 02755u);
  EXPECT_EQ(mode_at(dir / "a/b/c"), 02755u);
  EXPECT_EQ(testkit::stat_of(dir / "a").st_gid, nogroup);
}

TEST(CreateDirectoryPath, OwnerChangeFailuresAsTheUnprivilegedUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  give(dir);
  // An intermediate directory: the walk stops after it.
  auto o = create_in_child({.path = "a/b/c", .group = 0, .cwd = dir.path(), .unprivileged = true});
  // The new `a` is reported before its chown is tried, so both lines appear. fail() then puts the
  // umask and the directory back, and `b` is not attempted.
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_TRUE(o.same_umask);
  EXPECT_EQ(o.err, lines({reported("a"),
                          "cannot change owner and/or group of `a': Operation not permitted"}));
  EXPECT_TRUE(is_dir_at(dir / "a"));
  EXPECT_FALSE(testkit::exists(dir / "a/b"));

  // The last directory: it stays, gets its mode, and the failure is noted.
  o = create_in_child(
      {.path = "a/b", .mode = 01750, .owner = 0, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  // `a` is left from the first call, so `a/b` is the one directory reported here.
  EXPECT_EQ(o.err, lines({reported("a/b"),
                          "cannot change owner and/or group of `a/b': Operation not permitted"}));
  EXPECT_EQ(mode_at(dir / "a/b"), 01750u);

  // Its own ids are no change at all.
  o = create_in_child(
      {.path = "m/n", .owner = nobody, .group = nogroup, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 0) << o.err;
}

TEST(CreateDirectoryPath, FailedModeChangesAreNotedAndTheWorkGoesOn) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  give(dir);
  testkit::make_dir(dir / "roots", 0755);

  // The last directory already exists (reached through a new one) and is
  // not the user's: its explicit mode change fails.
  auto o = create_in_child(
      {.path = "new/../roots", .mode = 01755, .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_TRUE(o.same_umask);
  EXPECT_EQ(o.err, lines({reported("new"),
                          "cannot change permissions of `new/../roots': Operation not permitted"}));
  EXPECT_EQ(mode_at(dir / "roots"), 0755u);

  // The last directory is p itself, made unsearchable by its mode, so the
  // directories below it can no longer be reached by name; they are
  // corrected through the descriptors kept of them since their making.
  testkit::make_dir(dir / "p", 0755);
  testkit::give_to_unprivileged(dir / "p");
  o = create_in_child({.path = "p/a/b/../../../p",
                       .mode = 01000,
                       .intermediate = 0500,
                       .report = nullptr,
                       .cwd = dir.path(),
                       .unprivileged = true});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_TRUE(o.same_cwd);
  EXPECT_TRUE(o.same_umask);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(mode_at(dir / "p"), 01000u);
  ASSERT_EQ(chmod((dir / "p").c_str(), 0755), 0);
  EXPECT_EQ(mode_at(dir / "p/a"), 0500u);
  EXPECT_EQ(mode_at(dir / "p/a/b"), 0500u);

  // Root can still search p, so there the corrections succeed.
  temp_dir as_root;
  testkit::make_dir(as_root / "p", 0755);
  o = create_in_child({.path = "p/a/b/../../../p",
                       .mode = 01000,
                       .intermediate = 0500,
                       .report = nullptr,
                       .cwd = as_root.path()});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(mode_at(as_root / "p/a"), 0500u);
  EXPECT_EQ(mode_at(as_root / "p/a/b"), 0500u);
}

// A name of 256 bytes is one over the usual limit of 255 for a single component, so mkdir refuses
// it. The fourth case meets it in the middle of the walk, the last one in make_last; both end
// through fail().
TEST(CreateDirectoryPath, SomethingInTheWayStopsTheWalk) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct case_ {
    std::string path;
    std::string err;
    std::vector<std::string> left;  // made before the failure, still there
  } cases[] = {
      {"f/b/c", lines({"`f' exists but is not a directory"}), {}},
      {"new/../f/c", lines({reported("new"), "`new/../f' exists but is not a directory"}), {"new"}},
      {"dangling/b", lines({"cannot create directory `dangling': File exists"}), {}},
      {"a/b/" + std::string(256, 'n') + "/c",
       lines({reported("a"), reported("a/b"),
              "cannot create directory `a/b/" + std::string(256, 'n') + "': File name too long"}),
       {"a", "a/b"}},
      {"a2/" + std::string(256, 'n'),
       lines({reported("a2"),
              "cannot create directory `a2/" + std::string(256, 'n') + "': File name too long"}),
       {"a2"}},
  };
  for (const auto &c : cases) {
    for (bool unprivileged : {false, true}) {
      temp_dir tree;
      give(tree);
      testkit::write_file(tree / "f", "");
      testkit::make_symlink("missing", tree / "dangling");
      // With 0500 the mode at creation, 0700, differs from the one asked for, which shows that a
      // failed walk skips the final correction. A mask of 027 makes a umask left at 0 visible.
      auto o = create_in_child({.path = c.path,
                                .intermediate = 0500,
                                .cwd = tree.path(),
                                .mask = 027,
                                .unprivileged = unprivileged});
      EXPECT_EQ(o.result, 1) << c.path;
      EXPECT_TRUE(o.same_cwd) << c.path;
      EXPECT_TRUE(o.same_umask) << c.path;
      EXPECT_EQ(o.err, c.err) << c.path;
      // What was made stays, with the mode it was made with.
      for (const auto &l : c.left) EXPECT_EQ(mode_at(tree / l), 0700u) << l;
    }
  }
}

TEST(CreateDirectoryPath, DirectoryThatCannotBeEnteredAsTheUnprivilegedUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  give(dir);
  testkit::make_dir(dir / "locked", 0600);
  testkit::give_to_unprivileged(dir / "locked");
  // Mode 0600 lacks search, so the opening stat of `locked/b` fails and the walk starts. `locked`
  // itself is found as a directory, and it is the chdir into it that fails.
  auto o =
      create_in_child({.path = "locked/b", .cwd = dir.path(), .mask = 022, .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_TRUE(o.same_umask);
  EXPECT_EQ(o.err, lines({"cannot chdir to directory `locked': Permission denied"}));

  // A directory the user may not write to.
  testkit::make_dir(dir / "readonly", 0555);
  testkit::give_to_unprivileged(dir / "readonly");
  // 0555 allows entering but not writing, so here the walk gets one step further and mkdir fails
  // inside `readonly`.
  o = create_in_child({.path = "readonly/b/c", .cwd = dir.path(), .unprivileged = true});
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_EQ(o.err, lines({"cannot create directory `readonly/b': Permission denied"}));
}

TEST(CreateDirectoryPath, StartingDirectoryRemovedBeforeTheCall) {
  temp_dir dir;
  testkit::make_dir(dir / "gone");
  // A removed directory remains the working directory of a process standing in it, so "." can
  // still be compared by inode, but nothing new can be made there and mkdir gives ENOENT.
  auto child = testkit::run_in_child([&] {
    if (chdir((dir / "gone").c_str()) != 0 || rmdir((dir / "gone").c_str()) != 0) return 100;
    struct stat before, after;
    stat(".", &before);
    int result = create_directory_path("a/b", 0755, 0755, keep_owner, keep_group, creating);
    stat(".", &after);
    // Status 0 means here that the call failed, as it should, and that the child stayed where it
    // was.
    return result == 1 && before.st_ino == after.st_ino && before.st_dev == after.st_dev ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.err, lines({"cannot create directory `a': No such file or directory"}));
}

TEST(CreateDirectoryPath, UnreadableWorkingDirectoryWorksWithWholeNames) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // The starting directory cannot be remembered (it cannot be opened for
  // reading), so the walk uses names from the start instead of entering
  // directories.
  temp_dir dir;
  // 0300 gives write and search without read: the user can stand in `w` and make directories
  // there, but cannot open it for reading.
  testkit::make_dir(dir / "w", 0300);
  testkit::give_to_unprivileged(dir / "w");
  auto o = create_in_child(
      {.path = "a/b/c", .intermediate = 0500, .cwd = dir / "w", .unprivileged = true});
  EXPECT_EQ(o.result, 0) << o.err;
  EXPECT_TRUE(o.same_cwd);
  EXPECT_EQ(o.err, lines({reported("a"), reported("a/b"), reported("a/b/c")}));
  EXPECT_EQ(mode_at(dir / "w/a"), 0500u);
  EXPECT_EQ(mode_at(dir / "w/a/b"), 0500u);
  EXPECT_EQ(mode_at(dir / "w/a/b/c"), 0755u);

  o = create_in_child(
      {.path = "a/b/c/d/" + std::string(300, 'x'), .cwd = dir / "w", .unprivileged = true});
  // The earlier call left `a` and `a/b` at 0500, enough to pass through, and `c` at 0755, so `d`
  // can be made in it. The 300-byte name then fails as the last component.
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(o.same_cwd);
  EXPECT_EQ(o.err,
            lines({reported("a/b/c/d"), "cannot create directory `a/b/c/d/" +
                                            std::string(300, 'x') + "': File name too long"}));
}

TEST(CreateDirectoryPath, FlushingATopLevelDirectoryMadeByWholeNameFlushesTheRoot) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // In a root of its own, the unprivileged user makes /x from a working
  // directory it cannot read, and so cannot remember: the new directory's
  // parent is the root, whatever the working directory is.
  temp_dir dir;
  give(dir);
  testkit::make_dir(dir / "w", 0300);
  testkit::give_to_unprivileged(dir / "w");
  auto child = testkit::run_in_child([&] {
    if (chroot(dir.path().c_str()) != 0 || chdir("/w") != 0) return 100;
    if (!testkit::drop_privileges()) return 101;
    return create_directory_path("/x", 0755, 0755, keep_owner, keep_group, nullptr, true);
  });
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  EXPECT_TRUE(is_dir_at(dir / "x"));
}

TEST(CreateDirectoryPath, FailedReturnToTheStartIsReported) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // The last component is the starting directory itself, reached through a
  // new directory; its explicit mode change leaves the unprivileged user
  // unable to go back to it.
  temp_dir dir;
  give(dir);
  testkit::make_dir(dir / "start", 0700);
  testkit::give_to_unprivileged(dir / "start");
  auto child = testkit::run_in_child(
      [&] {
        if (chdir((dir / "start").c_str()) != 0) return 100;
        // From `start` the walk goes up, into `start`, makes `new`, comes up twice and finds
        // `start` as the last component. Its chmod to 01000 takes away the search permission that
        // the return needs. `new` was made with 0755 at once, so no correction is outstanding.
        int result = create_directory_path("../start/new/../../start", 01000, 0755, keep_owner,
                                           keep_group, nullptr);
        struct stat here, parent;
        if (stat(".", &here) != 0 || stat(dir.path().c_str(), &parent) != 0) return 101;
        // The walk was left where it was: in the parent of start.
        bool left_in_parent = here.st_ino == parent.st_ino && here.st_dev == parent.st_dev;
        return result == 1 && left_in_parent ? 0 : 1;
      },
      true);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, lines({"failed to return to initial working directory: Permission denied"}));
  EXPECT_EQ(mode_at(dir / "start"), 01000u);
}

// Removes a tree whose names may be longer than the system's path limit.
void remove_deep(int parent, const char *name) {
  // Opening by one name relative to the parent's descriptor keeps the length of the whole path out
  // of play. O_NOFOLLOW makes a symbolic link fail here, so the link itself is unlinked below and
  // its target is left alone.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Entries can be removed only from a directory with write and search permission, which a
    // tested mode may lack.
    fchmod(fd, 0700);
    DIR *d = fdopendir(fd);
    // The names are copied out first, because readdir may reuse its entry and removing entries
    // while reading could disturb the listing.
    std::vector<std::string> entries;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        entries.push_back(e->d_name);
    for (const auto &e : entries) remove_deep(dirfd(d), e.c_str());
    // fdopendir took over the descriptor, so closedir closes it as well and a separate close(fd)
    // would be wrong. One descriptor stays open for each level of the recursion.
    closedir(d);
    unlinkat(parent, name, AT_REMOVEDIR);
  } else {
    unlinkat(parent, name, 0);
  }
}

TEST(CreateDirectoryPath, PathsLongerThanThePathLimit) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  give(dir);
  const std::string part(200, 'p');
  std::string path;
  // 40 parts of 200 bytes and 39 slashes make 8039 bytes: beyond the 4096 of Linux's path limit,
  // so the opening stat fails, and beyond stack_path_bytes, so the copy goes to the heap.
  for (int i = 0; i < 40; ++i) path += (i ? "/" : "") + part;  // about 8 KiB
  for (bool unprivileged : {false, true}) {
    auto o = create_in_child(
        {.path = path + "//", .report = nullptr, .cwd = dir.path(), .unprivileged = unprivileged});
    EXPECT_EQ(o.result, 0) << o.err.substr(0, 500);
    EXPECT_TRUE(o.same_cwd);
    EXPECT_TRUE(o.same_umask);
    // Walk down by descriptors: every component is there.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    // The next level is opened before the current one is closed, as openat needs the parent. The
    // loop ends when the name is missing, with `fd` still open on the deepest directory.
    for (int next; (next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;) {
      close(fd);
      fd = next;
      ++depth;
    }
    close(fd);
    EXPECT_EQ(depth, 40);
    // Now the whole path exists (though too long to examine at once); a
    // second run walks it again and succeeds.
    o = create_in_child(
        {.path = path, .report = nullptr, .cwd = dir.path(), .unprivileged = unprivileged});
    // The opening stat fails on the length again, so this is a full walk in which each component
    // is found and none is made.
    EXPECT_EQ(o.result, 0) << o.err.substr(0, 500);
    EXPECT_EQ(o.err, "");
    // The tree must go before the next round, which would otherwise find root's directories
    // instead of making its own.
    int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_deep(top, part.c_str());
    close(top);
  }
}

TEST(CreateDirectoryPath, ManyComponentsToCorrect) {
  temp_dir dir;
  std::string path;
  // 300 components have 299 slashes, more than stack_reprotect_entries (128), so the offsets go to
  // the heap, while the 599 bytes of the path still fit on the stack.
  for (int i = 0; i < 300; ++i) path += i ? "/d" : "d";
  auto o =
      create_in_child({.path = path, .intermediate = 0500, .report = nullptr, .cwd = dir.path()});
  EXPECT_EQ(o.result, 0) << o.err.substr(0, 500);
  std::string walk = dir.path();
  for (int i = 0; i < 299; ++i) {
    walk += "/d";
    // ASSERT stops at the first wrong mode, since one mistake in the correction could otherwise
    // repeat for hundreds of levels.
    ASSERT_EQ(mode_at(walk), 0500u) << i;
  }
  EXPECT_EQ(mode_at(walk + "/d"), 0755u);
}

}  // namespace
