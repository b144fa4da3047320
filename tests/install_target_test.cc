// install's -t (every operand a source, installed into one directory), -T
// (DEST always a file name), and -C and -F as options: where the files go,
// and the command lines refused before anything is touched, in the order
// the checks are made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::temp_dir;

struct target_case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  entry_tree made = {};  // entries new or changed; all others stay as they were
  bool unprivileged = false;
};

target_case as_unprivileged(target_case c) {
  c.unprivileged = true;
  return c;
}

std::string with_hint(const std::string &message) {
  return "install: " + message + "\n" + usage_hint;
}

TEST(InstallTargetOptions, WhereFilesGoAndWhatIsRefused) {
  const uid_t nobody = testkit::unprivileged_uid;
  const std::string too_few = with_hint("too few arguments");
  const std::string both =
      with_hint("cannot combine --target-directory (-t) and --no-target-directory (-T)");
  const std::string with_d = with_hint("target directory not allowed when installing a directory");
  const std::string twice = with_hint("multiple target directories specified");
  const target_case cases[] = {
      // -t: each operand is a source, installed under its last name.
      {{"-t", "out", "a"}, 0, "", "", {{"out/a", made_file("from a")}}},
      {{"-t", "out", "a", "b", "x/f"},
       0,
       "",
       "",
       {{"out/a", made_file("from a")},
        {"out/b", made_file("from b")},
        {"out/f", made_file("from x")}}},
      {{"--target-directory=out", "-m", "600", "a", "b"},
       0,
       "",
       "",
       {{"out/a", made_file("from a", geteuid(), 0600)},
        {"out/b", made_file("from b", geteuid(), 0600)}}},
      {{"--target-dir", "out", "a"}, 0, "", "", {{"out/a", made_file("from a")}}},
      {{"--t=out/", "a"}, 0, "", "", {{"out/a", made_file("from a")}}},
      // Options and operands mixed; -v lists each copy.
      {{"a", "-vt", "out", "x/f"},
       0,
       "`a' -> `out/a'\n`x/f' -> `out/f'\n",
       "",
       {{"out/a", made_file("from a")}, {"out/f", made_file("from x")}}},
      // A link to a directory is that directory.
      {{"-t", "link-to-out", "a"}, 0, "", "", {{"out/a", made_file("from a")}}},
      // As in the form with several sources, a second source with the same
      // last name does not replace the file this run just made.
      {{"-t", "out", "x/f", "y/f", "b"},
       1,
       "",
       "install: will not overwrite just-created `out/f' with `y/f'\n",
       {{"out/f", made_file("from x")}, {"out/b", made_file("from b")}}},
      {{"-t", "out", "a", "a"},
       1,
       "",
       "install: will not overwrite just-created `out/a' with `a'\n",
       {{"out/a", made_file("from a")}}},
      // The directory must be one; nothing is installed otherwise.
      {{"-t", "file", "a", "b"}, 1, "", "install: target `file' is not a directory\n"},
      {{"-t", "missing", "a"}, 1, "", "install: target `missing' is not a directory\n"},
      {{"-t", "file/", "a"}, 1, "", "install: target `file/' is not a directory\n"},
      {{"-t", "out"}, 1, "", too_few},
      {{"--target-directory", "out", "-v"}, 1, "", too_few},

      // -T: DEST is a file name, even an existing directory's.
      {{"-T", "a", "dest"}, 0, "", "", {{"dest", made_file("from a")}}},
      {{"--no-target-directory", "a", "dest"}, 0, "", "", {{"dest", made_file("from a")}}},
      {{"--no-t", "a", "dest"}, 0, "", "", {{"dest", made_file("from a")}}},
      {{"-T", "a", "out"}, 1, "", "install: cannot overwrite directory `out' with non-directory\n"},
      {{"-T", "a", "link-to-out"},
       1,
       "",
       "install: cannot overwrite directory `link-to-out' with non-directory\n"},
      {{"-DT", "a", "out"},
       1,
       "",
       "install: cannot overwrite directory `out' with non-directory\n"},
      {{"-T", "a", "b", "out"}, 1, "", with_hint("extra operand `out'")},
      {{"-T", "a", "b", "c", "d"}, 1, "", with_hint("extra operand `c'")},
      {{"-T", "a"}, 1, "", too_few},
      // With -d it changes nothing.
      {{"-d", "-T", "one", "two", "three"},
       0,
       "",
       "",
       {{"one", made_directory()}, {"two", made_directory()}, {"three", made_directory()}}},
      {{"-T", "-d", "one"}, 0, "", "", {{"one", made_directory()}}},

      // Options that cannot be combined.
      {{"-t", "out", "-t", "kept", "a"}, 1, "", twice},
      {{"-t", "out", "--target-directory=out", "a"}, 1, "", twice},
      {{"-d", "-t", "out", "new"}, 1, "", with_d},
      {{"-t", "out", "--directory"}, 1, "", with_d},
      {{"-t", "out", "-T", "a"}, 1, "", both},
      {{"-T", "a", "--target-directory=out"}, 1, "", both},

      // The order of the checks: -d with -s, then -d with -t, then -t with
      // -T, then the backup kind, the operand count, the mode, owner and
      // group, and only then the file system.
      {{"-d", "-s", "-t", "out", "-T"},
       1,
       "",
       "install: the strip option may not be used when installing a directory\n"},
      {{"-T", "-d", "-t", "out"}, 1, "", with_d},
      {{"-t", "out", "-T", "--backup=bogus", "a"}, 1, "", both},
      {{"-t", "out", "--backup=bogus"},
       1,
       "",
       "install: invalid argument `bogus' for `backup type'\n" + valid_list + usage_hint},
      {{"-T", "--backup=bogus", "a", "b", "c"},
       1,
       "",
       "install: invalid argument `bogus' for `backup type'\n" + valid_list + usage_hint},
      {{"-T", "-m", "bad", "a", "b", "c"}, 1, "", with_hint("extra operand `c'")},
      {{"-t", "missing", "-m", "bad", "a"}, 1, "", "install: invalid mode `bad'\n"},
      {{"-D", "-t", "new", "-g", "no-such-group", "a"},
       1,
       "",
       "install: invalid group `no-such-group'\n"},
      {{"-t", "missing", "-o", "no-such-user", "a"},
       1,
       "",
       "install: invalid user `no-such-user'\n"},

      // -C and -F are taken, alone and with the forms.
      {{"-C", "a", "dest"}, 0, "", "", {{"dest", made_file("from a")}}},
      {{"--compare", "-F", "a", "out"}, 0, "", "", {{"out/a", made_file("from a")}}},
      {{"--fsync", "a", "b", "out"},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}, {"out/b", made_file("from b")}}},
      {{"-CFt", "out", "a"}, 0, "", "", {{"out/a", made_file("from a")}}},
      {{"--comp", "--fs", "-dF", "one"}, 0, "", "", {{"one", made_directory()}}},
      {{"-DCF", "a", "new/dest"},
       0,
       "",
       "",
       {{"new", made_directory()}, {"new/dest", made_file("from a")}}},

      // Root may install where it likes; the unprivileged user may not.
      as_unprivileged({{"-t", "out", "a", "b"},
                       1,
                       "",
                       "install: cannot create regular file `out/a': Permission denied\n"
                       "install: cannot create regular file `out/b': Permission denied\n"}),
      as_unprivileged(
          {{"-t", "mine", "a", "x/f"},
           0,
           "",
           "",
           {{"mine/a", made_file("from a", nobody)}, {"mine/f", made_file("from x", nobody)}}}),
      // A directory the user cannot reach is not one for the user.
      {{"-t", "closed/sub", "a"}, 0, "", "", {{"closed/sub/a", made_file("from a")}}},
      as_unprivileged(
          {{"-t", "closed/sub", "a"}, 1, "", "install: target `closed/sub' is not a directory\n"}),
  };

  for (const target_case &c : cases) {
    std::string trace = c.unprivileged ? "(unprivileged)" : "";
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    if (c.unprivileged && !testkit::running_as_root()) continue;
    temp_dir dir;
    make_target_situation(dir);
    entry_tree expected = tree_described(dir.path());
    for (const auto &[name, entry] : c.made) expected[name] = entry;

    auto r = install(c.args, c.unprivileged ? unprivileged_in(dir.path()) : in_dir(dir.path()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree_described(dir.path()), expected);
  }
}

}  // namespace
