// The three forms of install and the per-file outcomes around the copy:
// destinations that exist, are read-only, are links; the same file; a
// directory among the sources; -D; -v output; destinations directly under
// the root directory, and in a directory the user may not read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/failio_run.h"
#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::exists;
using testkit::make_dir;
using testkit::mode_of;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// The status comes from lstat, so a symbolic link to a regular file does not pass. That is how the
// tests tell a link that was replaced by a file from one that was written through.
bool is_regular(const std::string &path) {
  return S_ISREG(testkit::lstat_of(path).st_mode);
}
// As above, a symbolic link to a directory does not count as a directory here.
bool is_dir(const std::string &path) {
  return S_ISDIR(testkit::lstat_of(path).st_mode);
}

// The source has mode 0600 so that it differs from the 0755 expected of the copy: a result of 0600
// would mean that the source's mode had been carried over. The last check makes sure the source
// keeps its own.
TEST(InstallFirstForm, CopiesToTheName) {
  temp_dir dir;
  write_file(dir / "src", "payload\n", 0600);
  auto r = install({"src", "dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "dest"), "payload\n");
  EXPECT_EQ(mode_of(dir / "dest"), 0755u);
  EXPECT_EQ(mode_of(dir / "src"), 0600u);

  // An existing destination is replaced by a new file, not written over:
  // a second name of the old file keeps the old content.
  write_file(dir / "other", "a much longer old content than the new one", 0600);
  // The second name keeps the old inode within reach after the run. Had install truncated and
  // rewritten the file in place, other-kept would show the new payload and mode 0644, since
  // content and mode belong to the inode and not to the name.
  ASSERT_EQ(link((dir / "other").c_str(), (dir / "other-kept").c_str()), 0);
  r = install({"-m", "644", "src", "other"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "other"), "payload\n");
  EXPECT_EQ(mode_of(dir / "other"), 0644u);
  EXPECT_EQ(read_file(dir / "other-kept"), "a much longer old content than the new one");
  EXPECT_EQ(mode_of(dir / "other-kept"), 0600u);

  // A source that is not a regular file is read into one.
  r = install({"/dev/null", "empty"}, in_dir(dir.path()));
  // Reading /dev/null gives end of file at once, so the copy must be an empty regular file and not
  // another device node.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_regular(dir / "empty"));
  EXPECT_EQ(read_file(dir / "empty"), "");
}

// Modes 0444 and 0 deny writing to the old file, but replacing a name depends on the directory's
// permissions. Root is not held back by the bits in either case, which is why the second half
// repeats the run as an ordinary owner.
TEST(InstallFirstForm, ReplacesReadOnlyDestinations) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "ro", "old", 0444);
  write_file(dir / "none", "old", 0);
  for (const char *dest : {"ro", "none"}) {
    auto r = install({"src", dest}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / dest), "new");
    EXPECT_EQ(mode_of(dir / dest), 0755u);
  }

  // The same as the unprivileged owner of the file and directory.
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // The directory is handed over as well as the file, because removing or renaming a name needs
  // write permission in the directory that holds it. The owner check at the end shows that the new
  // file belongs to the user who ran install.
  make_dir(dir / "work");
  write_file(dir / "work/src", "new");
  write_file(dir / "work/ro", "old", 0444);
  testkit::give_to_unprivileged(dir / "work");
  testkit::give_to_unprivileged(dir / "work/ro");
  auto r = install({"-m", "640", "src", "ro"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "work/ro"), "new");
  EXPECT_EQ(mode_of(dir / "work/ro"), 0640u);
  EXPECT_EQ(testkit::lstat_of(dir / "work/ro").st_uid, testkit::unprivileged_uid);
}

// The directory stays root's with 0755, so the other user can enter it but change nothing in it.
// The message depends on whether the name exists: a new name fails at creation, an old one at
// removal, and the old content must survive.
TEST(InstallFirstForm, UnprivilegedUserInADirectoryItMayNotWrite) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  write_file(dir / "src", "new");
  make_dir(dir / "locked", 0755);
  write_file(dir / "locked/old", "old");

  // The source is given by its full path because the run's working directory is locked, where a
  // plain "src" would not be found.
  auto r = install({dir / "src", "fresh"}, unprivileged_in(dir / "locked"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create regular file `fresh': Permission denied\n");
  EXPECT_FALSE(exists(dir / "locked/fresh"));

  r = install({dir / "src", "old"}, unprivileged_in(dir / "locked"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot remove `old': Permission denied\n");
  EXPECT_EQ(read_file(dir / "locked/old"), "old");

  // Root is not stopped by the permission bits.
  if (testkit::running_as_root()) {
    r = install({dir / "src", "old"}, in_dir(dir / "locked"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "locked/old"), "new");
  }
}

TEST(InstallFirstForm, SymbolicLinkDestinations) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "target", "target content", 0600);
  testkit::make_symlink("target", dir / "link");

  // The link itself is replaced; the file it led to is untouched.
  auto r = install({"src", "link"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_regular(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "target"), "target content");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);

  // So is a link that leads nowhere, or round in a loop: nothing is made
  // where it points.
  testkit::make_symlink("not-made-through-link", dir / "dangling");
  // This link names itself, so resolving it fails with too many levels of links. The install can
  // succeed here just by treating the link as a name to replace.
  testkit::make_symlink("loop", dir / "loop");
  for (const char *name : {"dangling", "loop"}) {
    r = install({"-m", "644", "src", name}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_regular(dir / name));
    EXPECT_EQ(read_file(dir / name), "new");
    EXPECT_EQ(mode_of(dir / name), 0644u);
  }
  EXPECT_FALSE(exists(dir / "not-made-through-link"));

  // A link to a directory is that directory.
  make_dir(dir / "realdir");
  // Unlike the links above, this one resolves to a directory, so it is entered instead of
  // replaced: "src" ends up as realdir/src.
  testkit::make_symlink("realdir", dir / "dirlink");
  r = install({"src", "dirlink"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "realdir/src"), "new");
}

// The destination must be a regular file with the content of "real", not a second link to it. This
// is the opposite of how a link is treated as the destination, where the link itself is replaced.
TEST(InstallFirstForm, SymbolicLinkSourcesAreFollowed) {
  temp_dir dir;
  write_file(dir / "real", "real content", 0600);
  testkit::make_symlink("real", dir / "link");
  auto r = install({"link", "dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_regular(dir / "dest"));
  EXPECT_EQ(read_file(dir / "dest"), "real content");
}

TEST(InstallFirstForm, RefusesTheSameFile) {
  temp_dir dir;
  write_file(dir / "f", "precious", 0600);
  make_dir(dir / "d");
  write_file(dir / "d/g", "precious too", 0600);
  testkit::make_symlink("f", dir / "link-to-f");
  // The messages quote the final destination, not the operand: for "d/g" into "d" the last name g
  // is joined to the directory, giving `d/g' on both sides. Spellings such as "./f" are quoted as
  // typed, and -b does not lift the refusal.
  const failure_case cases[] = {
      {{"f", "f"}, "install: `f' and `f' are the same file\n"},
      {{"f", "./f"}, "install: `f' and `./f' are the same file\n"},
      {{"-b", "f", "f"}, "install: `f' and `f' are the same file\n"},
      {{"d/g", "d"}, "install: `d/g' and `d/g' are the same file\n"},
      {{"d/g", "d/../d/g"}, "install: `d/g' and `d/../d/g' are the same file\n"},
      // The source leads to the destination.
      {{"link-to-f", "f"}, "install: `link-to-f' and `f' are the same file\n"},
  };
  // The cases share one directory, so the checks after the loop cover the whole table. The listing
  // would also reveal a backup or a temporary file left behind by a refused run.
  for (const auto &c : cases) expect_failure(c, in_dir(dir.path()));
  EXPECT_EQ(read_file(dir / "f"), "precious");
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  EXPECT_EQ(read_file(dir / "d/g"), "precious too");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"d", "f", "link-to-f"}));

  // A second hard link of the source is a different name: it is replaced
  // by a copy, and the source keeps its content.
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  // Both names share one inode before the run, yet this is not refused as the same file. Writing
  // in place would have turned f into 0755 too, so the separate modes and inode numbers prove that
  // a new file took over the name "hard".
  auto r = install({"f", "hard"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "hard"), "precious");
  EXPECT_EQ(mode_of(dir / "hard"), 0755u);
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  EXPECT_NE(testkit::lstat_of(dir / "hard").st_ino, testkit::lstat_of(dir / "f").st_ino);
}

// A source that cannot be copied must leave no destination behind, not even an empty one.
TEST(InstallFirstForm, DirectoryAndMissingSources) {
  temp_dir dir;
  make_dir(dir / "d");
  auto r = install({"d", "dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: `d' is a directory\n");
  EXPECT_FALSE(exists(dir / "dest"));

  r = install({"missing", "dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat `missing': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "dest"));

  // A destination that is a directory is entered, so the file goes inside.
  write_file(dir / "f", "f");
  // The directory d was refused as a source above, but as the destination it is accepted.
  r = install({"f", "d"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "d/f"), "f");
}

// A destination directly under the root directory is made there, in
// every form, never in the working directory.  Run in a root of its own,
// from a directory below it, so that nothing is written to the real one.
TEST(InstallForms, DestinationsDirectlyUnderTheRoot) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to enter a root of its own";
  // One row of the table. In `made` the text before the first '=' is the name and the rest is the
  // content, so "x.~1~=old\n" means a file x.~1~ holding "old\n". Rows that need no earlier /x
  // leave out old_x.
  struct root_case {
    std::vector<std::string> args;
    std::vector<std::string> made;  // below the root: NAME=CONTENTS
    bool old_x = false;             // /x holds "old\n" first
  };
  const root_case cases[] = {
      {{"s", "/x"}, {"x=new\n"}},
      {{"s", "//x"}, {"x=new\n"}},
      {{"-b", "s", "/x"}, {"x=new\n", "x~=old\n"}, true},
      {{"--backup=numbered", "s", "/x"}, {"x=new\n", "x.~1~=old\n"}, true},
      {{"-C", "s", "/x"}, {"x=new\n"}},
      {{"s", "/"}, {"s=new\n"}},
      {{"-t", "/", "s"}, {"s=new\n"}},
      {{"-D", "s", "/x"}, {"x=new\n"}},
  };
  for (const root_case &c : cases) {
    std::string trace;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    // A fresh root for each row keeps an /x or a backup made by one row from being taken for the
    // result of the next.
    testkit::program_root root(testkit::program_path("install"));
    make_dir(root / "work");
    write_file(root / "work/s", "new\n", 0644);
    if (c.old_x) write_file(root / "x", "old\n", 0644);
    // Taken after the old x is written and before install runs, so whatever the root already holds
    // becomes part of the expected listing and need not be spelled out in the table.
    const std::vector<std::string> before = entries(root.path());
    run_spec spec = in_dir(root / "work");
    spec.argv = {"install"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    // The dynamic loader searches this path, so the program finds its libraries in the place the
    // root provides for them.
    spec.env.push_back("LD_LIBRARY_PATH=" + root.library_path());
    // The root is changed in the child, so the test process keeps its own view of the file system.
    // The path is copied into the lambda, and a failed chroot is reported as a setup failure,
    // since going on would let install write to the real root.
    spec.in_child = [top = root.path()] {
      if (chroot(top.c_str()) != 0) testkit::child_setup_failed("chroot", top);
    };
    const run_result r = testkit::run(root.program(), spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // An absolute destination cut down to a bare name, such as "/x" to "x", would show up here as
    // a second entry beside s.
    EXPECT_EQ(entries(root / "work"), std::vector<std::string>{"s"})
        << "made in the working directory";
    std::vector<std::string> expected = before;
    for (const std::string &made : c.made) {
      const std::string name = made.substr(0, made.find('='));
      // A missing file is not read here, but its name still goes into `expected`, so the listing
      // below reports it.
      if (exists(root / name)) {
        EXPECT_EQ(read_file(root / name), made.substr(made.find('=') + 1)) << name;
      }
      // A name that was there before must not be listed twice. For {"-b", "s", "/x"} with an old
      // x, x is already in `expected` from `before`, and x~ is the one name added.
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(root.path()), expected);
  }
}

// A directory the user may write and search but not read is enough to
// install into, in every form; and where several sources go into it, it
// is looked up once for all of them.
TEST(InstallForms, UnprivilegedIntoADirectoryItMayNotRead) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // One row of the table, with `made` split at '=' as in the test above. An empty old_f means that
  // d/f does not exist beforehand; `several` marks the rows whose directory lookups are counted.
  struct unreadable_case {
    std::vector<std::string> args;
    std::vector<std::string> made;  // in d: NAME=CONTENTS
    std::string old_f = "";         // what d/f, the user's, holds first ("": none)
    bool several = false;           // the sources go in through one lookup
  };
  const unreadable_case cases[] = {
      {{"s", "d/f"}, {"f=new\n"}},
      {{"-m", "644", "s", "d/f"}, {"f=new\n"}, "old\n"},
      {{"-b", "s", "d/f"}, {"f=new\n", "f~=old\n"}, "old\n"},
      {{"-C", "-b", "s", "d/f"}, {"f=new\n", "f~=old\n"}, "old\n"},
      // Left alone: no backup.
      {{"-C", "-b", "s", "d/f"}, {"f=new\n"}, "new\n"},
      {{"s", "d"}, {"s=new\n"}},
      {{"-D", "s", "d/f"}, {"f=new\n"}},
      {{"s", "t", "d"}, {"s=new\n", "t=other\n"}, "", true},
      {{"-t", "d", "s", "t"}, {"s=new\n", "t=other\n"}, "", true},
      {{"-D", "-t", "d", "s", "t"}, {"s=new\n", "t=other\n"}, "", true},
  };
  for (const unreadable_case &c : cases) {
    std::string trace;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    temp_dir dir;
    write_file(dir / "s", "new\n", 0644);
    write_file(dir / "t", "other\n", 0644);
    make_dir(dir / "d");
    if (!c.old_f.empty()) {
      // The old file gets mode 0755 and the user's ownership, which is what install would give it.
      // So with -C the content decides: "old\n" is replaced and backed up as f~, while "new\n"
      // matches the source and is left alone without a backup.
      write_file(dir / "d/f", c.old_f, 0755);
      testkit::give_to_unprivileged(dir / "d/f");
    }
    testkit::give_to_unprivileged(dir / "d");
    // 0333 grants writing and searching but not reading, for the owner too. It is set after d/f
    // has been put in place and the directory handed over.
    ASSERT_EQ(chmod((dir / "d").c_str(), 0333), 0);
    failio::report_place reports;
    // The trace is limited to the open calls, which is what the lookup count below needs. Without
    // the failio library the same command runs plainly and the record of calls stays empty, so the
    // count is skipped under the same condition.
    const failio::arming opens{.only = "open,open64,openat,openat64", .trace = true};
    const failio::armed_run run =
        failio::library != nullptr
            ? failio::run_program("install", c.args, unprivileged_in(dir.path()), opens,
                                  reports.file("report"))
            : failio::armed_run{install(c.args, unprivileged_in(dir.path())), {}};
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    ASSERT_EQ(chmod((dir / "d").c_str(), 0755), 0);
    std::vector<std::string> expected;
    for (const std::string &made : c.made) {
      const std::string name = made.substr(0, made.find('='));
      expected.push_back(name);
      // The name was already added to `expected`, so a missing file is reported by the listing
      // comparison and not by a failed read.
      if (!exists(dir / ("d/" + name))) continue;
      EXPECT_EQ(read_file(dir / ("d/" + name)), made.substr(made.find('=') + 1)) << name;
      EXPECT_EQ(testkit::lstat_of(dir / ("d/" + name)).st_uid, testkit::unprivileged_uid) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir / "d"), expected);
    if (c.several && failio::library != nullptr) {
      std::size_t lookups = 0;
      // An exact match counts openings of the directory itself and leaves out names inside it,
      // such as "d/s". With the two sources s and t, a lookup per source would give 2.
      for (const failio::reported_call &call : run.reported.traced)
        if (call.detail == "d" || call.detail == "d/") ++lookups;
      EXPECT_EQ(lookups, 1u) << "the directory was looked up for each source";
    }
  }
}

// The directory part of a source is dropped, so src/one becomes out/one and no out/src appears.
// The mode from -m applies to the three files alike.
TEST(InstallSecondForm, InstallsEachSourceUnderItsLastName) {
  temp_dir dir;
  make_dir(dir / "src");
  make_dir(dir / "out");
  write_file(dir / "src/one", "1");
  write_file(dir / "src/two", "2");
  write_file(dir / "three", "3");
  auto r = install({"-m", "640", "src/one", "src/two", "three", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(dir / "out"), (std::vector<std::string>{"one", "three", "two"}));
  for (const char *name : {"one", "two", "three"})
    EXPECT_EQ(mode_of(dir / (std::string("out/") + name)), 0640u);
  EXPECT_EQ(read_file(dir / "out/two"), "2");

  // A trailing slash on the directory operand changes nothing.
  r = install({"three", "out///"}, in_dir(dir.path()));
  // out/three already exists from the first run and is simply replaced; with one source and one
  // operand this goes through the first form, while the next call uses the second.
  EXPECT_EQ(r.status, 0) << r.err;
  r = install({"src/one", "three", "out/"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(dir / "out"), (std::vector<std::string>{"one", "three", "two"}));
}

// The good sources stand on both sides of the bad ones: b must still be copied after two failures,
// and its success must not turn the exit status back to 0. The messages follow the order of the
// operands.
TEST(InstallSecondForm, EveryOperandIsAttemptedAfterAFailure) {
  temp_dir dir;
  make_dir(dir / "out");
  make_dir(dir / "subdir");
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  auto r = install({"a", "subdir", "missing", "b", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: `subdir' is a directory\n"
            "install: cannot stat `missing': No such file or directory\n");
  EXPECT_EQ(entries(dir / "out"), (std::vector<std::string>{"a", "b"}));
}

// The operand is quoted as typed, including the slash of "c/", and the usage hint follows. Since c
// is itself an existing file, its content is checked at the end to show that it was not
// overwritten.
TEST(InstallSecondForm, LastOperandMustBeADirectory) {
  temp_dir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  write_file(dir / "c", "c");
  for (const char *last : {"c", "missing", "c/"}) {
    SCOPED_TRACE(last);
    auto r = install({"a", "b", last}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("install: installing multiple files, but last argument, `") +
                         last + "' is not a directory\n" + usage_hint);
  }
  // -D does not change this form.
  auto r = install({"-D", "a", "b", "x/y"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  // No x in the listing means that -D made no leading directory for x/y.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(read_file(dir / "c"), "c");
}

// x/f and y/f share a last name, so both would become out/f. The first one stays, the second is
// refused with status 1, and z is still installed after it.
TEST(InstallSecondForm, WillNotOverwriteAJustCreatedFile) {
  temp_dir dir;
  make_dir(dir / "x");
  make_dir(dir / "y");
  make_dir(dir / "out");
  write_file(dir / "x/f", "from x");
  write_file(dir / "y/f", "from y");
  write_file(dir / "z", "z");
  auto r = install({"x/f", "y/f", "z", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite just-created `out/f' with `y/f'\n");
  EXPECT_EQ(read_file(dir / "out/f"), "from x");
  EXPECT_EQ(read_file(dir / "out/z"), "z");

  // A file that was there before the run is replaced as usual.
  write_file(dir / "out/f", "old");
  // The refusal concerns files made in the same run, so an out/f left from earlier does not
  // trigger it.
  r = install({"x/f", "z", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out/f"), "from x");
}

// The copy lines go to standard output, whereas the lines about created directories, tested
// further down, go to standard error.
TEST(InstallSecondForm, VerboseListsEachCopy) {
  temp_dir dir;
  make_dir(dir / "out");
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  auto r = install({"-v", "a", "b", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "`a' -> `out/a'\n`b' -> `out/b'\n");
  EXPECT_EQ(r.err, "");
}

// a/b/c and a/b/d share their parents, so the second operand meets a and a/b already made and must
// accept them. Its trailing slashes add no further component.
TEST(InstallThirdForm, CreatesEveryComponent) {
  temp_dir dir;
  auto r = install({"-d", "a/b/c", "x", "a/b/d//"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  for (const char *name : {"a", "a/b", "a/b/c", "x", "a/b/d"}) {
    EXPECT_TRUE(is_dir(dir / name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0755u) << name;
  }

  // Absolute names, and an existing directory gets its mode again.
  chmod((dir / "x").c_str(), 0700);
  // No working directory is set for this run, so it relies on the full paths. The mode of x was
  // 0700 just before; as a named operand it is set to 0755, unlike an existing parent under -D.
  r = install({"-d", dir / "abs/olute", dir / "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_dir(dir / "abs/olute"));
  EXPECT_EQ(mode_of(dir / "x"), 0755u);
}

// p exists beforehand and is not mentioned; a parent is reported before its child, and the
// operands follow in the order given.
TEST(InstallThirdForm, VerboseReportsEachNewDirectoryInOrder) {
  temp_dir dir;
  make_dir(dir / "p");
  auto r = install({"-v", "-d", "p/q/r", "s"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "install: creating directory `p/q'\n"
            "install: creating directory `p/q/r'\n"
            "install: creating directory `s'\n");
  // Existing directories are not reported.
  r = install({"-d", "--verbose", "p/q/r"}, in_dir(dir.path()));
  EXPECT_EQ(r.err, "");
}

TEST(InstallThirdForm, EveryOperandIsAttemptedAfterAFailure) {
  temp_dir dir;
  write_file(dir / "file", "f");
  auto r = install({"-d", "file", "one", "file/sub", "two"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  // This searches for one message instead of comparing the whole text, because file/sub fails as
  // well and the wording for that operand is not fixed here.
  EXPECT_NE(r.err.find("install: `file' exists but is not a directory\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(is_dir(dir / "one"));
  EXPECT_TRUE(is_dir(dir / "two"));
  EXPECT_EQ(read_file(dir / "file"), "f");

  // As the unprivileged user in a directory it may not write.
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  make_dir(dir / "locked");
  r = install({"-d", "new", "also/new"}, unprivileged_in(dir / "locked"));
  EXPECT_EQ(r.status, 1);
  // For also/new the message names the first component that could not be made, and nothing more is
  // said about the rest of that path.
  EXPECT_EQ(r.err,
            "install: cannot create directory `new': Permission denied\n"
            "install: cannot create directory `also': Permission denied\n");
  EXPECT_TRUE(entries(dir / "locked").empty());
}

// -m applies to the installed file alone: with 600 the parents still get 0755. A 0600 parent would
// lack the search permission needed to reach what is inside.
TEST(InstallLeadingDirs, CreatesMissingParentsWith0755) {
  temp_dir dir;
  write_file(dir / "src", "s");
  auto r = install({"-D", "-m", "600", "src", "a/b/c/dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char *name : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / name), 0755u) << name;
  EXPECT_EQ(mode_of(dir / "a/b/c/dest"), 0600u);
  EXPECT_EQ(read_file(dir / "a/b/c/dest"), "s");

  // Existing parents, and a destination in the working directory, need
  // nothing created; an existing parent keeps its mode.
  chmod((dir / "a/b").c_str(), 0700);
  r = install({"-D", "-v", "src", "a/b/other"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "`src' -> `a/b/other'\n");
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  r = install({"-D", "src", "here"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "here"), "s");
}

TEST(InstallLeadingDirs, VerboseReportsDirectoriesBeforeTheCopy) {
  temp_dir dir;
  make_dir(dir / "x");
  write_file(dir / "src", "s");
  run_spec spec = in_dir(dir.path());
  // One stream for both, to see the order in which they were written.
  spec.in_child = [] {
    // Standard output is made a copy of standard error, so the directory lines and the copy line
    // arrive together in r.err in the order written. Captured separately, they could not be
    // compared for order.
    if (dup2(2, 1) < 0) testkit::child_setup_failed("dup2 of standard error onto output");
  };
  auto r = install({"-Dv", "src", "x/y/z/dest"}, spec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "install: creating directory `x/y'\n"
            "install: creating directory `x/y/z'\n"
            "`src' -> `x/y/z/dest'\n");
}

// Without -D an existing directory is entered and the file goes inside it. With -D the last
// operand is taken as the file's own name, so a directory there is an error and stays empty.
TEST(InstallLeadingDirs, DestinationIsAlwaysAFileName) {
  temp_dir dir;
  write_file(dir / "src", "s");
  make_dir(dir / "existing");
  auto r = install({"-D", "src", "existing"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot overwrite directory `existing' with non-directory\n");
  EXPECT_TRUE(entries(dir / "existing").empty());
}

// A plain file in the place of a parent stops the install before the copy, and that file keeps its
// content.
TEST(InstallLeadingDirs, FailureToCreateAParentInstallsNothing) {
  temp_dir dir;
  write_file(dir / "src", "s");
  write_file(dir / "plain", "p");
  auto r = install({"-D", "src", "plain/sub/dest"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: `plain' exists but is not a directory\n");
  EXPECT_EQ(read_file(dir / "plain"), "p");

  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  make_dir(dir / "locked");
  // Under the locked directory the first parent, sub, already fails. The empty listing shows that
  // neither it nor the destination was made, and the one message shows that the copy was not tried
  // afterwards.
  r = install({"-D", dir / "src", "sub/dest"}, unprivileged_in(dir / "locked"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory `sub': Permission denied\n");
  EXPECT_TRUE(entries(dir / "locked").empty());
}

}  // namespace
