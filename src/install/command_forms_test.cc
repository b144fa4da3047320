#include "install/command_forms.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "install/command_line.h"
#include "install/install_file.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entry_tree;
using install_test::made_directory;
using install_test::made_file;
using install_test::tree_described;
using install_test::usage_hint;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

constexpr uid_t nobody = testkit::unprivileged_uid;

// One call of a form, with install's copy settings and the options `set`
// gives on top, made in a child process of its own in `cwd` (under no
// umask, as install works): some failures end the process.
struct form_call {
  std::vector<std::string> operands;
  std::function<void(install_options &)> set = {};
  bool directories = false;  // create_directory_operands, else install_file_operands
  bool unprivileged = false;
};

testkit::child_result call_form(const std::string &cwd, const form_call &call) {
  testkit::child_spec spec;
  spec.cwd = cwd;
  spec.umask = 0;
  spec.unprivileged = call.unprivileged;
  spec.timeout_seconds = 30;
  return testkit::run_in_child(
      [&] {
        // An end by exit() leaves at once, without the test binary's own
        // at-exit work.
        on_exit([](int status, void *) { _exit(status); }, nullptr);
        install_options options;
        set_install_defaults(options);
        if (call.set) call.set(options);
        std::vector<std::string> words = call.operands;
        std::vector<char *> operands;
        for (std::string &word : words) operands.push_back(word.data());
        operands.push_back(nullptr);
        const int count = static_cast<int>(words.size());
        return call.directories ? create_directory_operands(operands.data(), count, options)
                                : install_file_operands(operands.data(), count, options);
      },
      spec);
}

// What a call must end with, from install_test::make_target_situation:
// its status, what it said, and the entries below the working directory
// that are new or changed; all the others stay as they were.
struct form_case {
  const char *name;
  form_call call;
  int status;
  std::string out;
  std::string err;
  entry_tree made = {};
};

template <std::size_t count>
void expect_outcomes(const form_case (&cases)[count]) {
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.call.unprivileged && !testkit::running_as_root()) continue;
    temp_dir dir;
    install_test::make_target_situation(dir);
    entry_tree expected = tree_described(dir.path());
    for (const auto &[name, entry] : c.made) expected[name] = entry;
    const testkit::child_result r = call_form(dir.path(), c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree_described(dir.path()), expected);
  }
}

void no_target_directory(install_options &options) {
  options.no_target_directory = true;
}
void leading_directories(install_options &options) {
  options.make_leading_dirs = true;
}
void announced(install_options &options) {
  options.copy.announce_actions = 1;
}
std::function<void(install_options &)> into(const char *directory,
                                            std::function<void(install_options &)> also = {}) {
  return [directory, also](install_options &options) {
    options.target_directory = directory;
    if (also) also(options);
  };
}

// SOURCE DEST: a DEST that is a directory (or a link to one) is installed
// into, unless -T or -D make it the file name it always is for them; -D
// makes its missing parents first.
TEST(InstallFileOperands, TwoOperandsNameTheFileOrTheDirectoryItGoesInto) {
  const form_case cases[] = {
      {"a new name", {{"a", "dest"}}, 0, "", "", {{"dest", made_file("from a")}}},
      {"an existing file", {{"a", "file"}}, 0, "", "", {{"file", made_file("from a")}}},
      {"a directory", {{"a", "out"}}, 0, "", "", {{"out/a", made_file("from a")}}},
      {"a link to a directory",
       {{"a", "link-to-out"}},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}}},
      {"a directory with -T",
       {{"a", "out"}, no_target_directory},
       1,
       "",
       "install: cannot overwrite directory `out' with non-directory\n"},
      {"a name with missing parents with -D",
       {{"a", "new/sub/dest"}, leading_directories},
       0,
       "",
       "",
       {{"new", made_directory()},
        {"new/sub", made_directory()},
        {"new/sub/dest", made_file("from a")}}},
      {"a directory with -D",
       {{"a", "out"}, leading_directories},
       1,
       "",
       "install: cannot overwrite directory `out' with non-directory\n"},
      {"a name in the working directory with -D",
       {{"a", "dest"}, leading_directories},
       0,
       "",
       "",
       {{"dest", made_file("from a")}}},
  };
  expect_outcomes(cases);
}

// SOURCE... DIRECTORY: each source goes into the directory under its last
// name, one failure stopping none of the others, and none replaces a file
// an earlier one made; a last operand that is not a directory installs
// nothing and ends the run with the usage hint.
TEST(InstallFileOperands, SeveralSourcesGoIntoTheLastOperand) {
  const form_case cases[] = {
      {"two sources",
       {{"a", "x/f", "out"}},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}, {"out/f", made_file("from x")}}},
      {"through a link",
       {{"a", "b", "link-to-out"}},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}, {"out/b", made_file("from b")}}},
      {"with failures among them",
       {{"a", "x", "missing", "b", "out"}},
       1,
       "",
       "install: `x' is a directory\n"
       "install: cannot stat `missing': No such file or directory\n",
       {{"out/a", made_file("from a")}, {"out/b", made_file("from b")}}},
      {"the same last name twice",
       {{"x/f", "y/f", "b", "out"}},
       1,
       "",
       "install: will not overwrite just-created `out/f' with `y/f'\n",
       {{"out/f", made_file("from x")}, {"out/b", made_file("from b")}}},
      {"a last operand that is a file",
       {{"a", "b", "file"}},
       1,
       "",
       "install: installing multiple files, but last argument, `file' is not a directory\n" +
           usage_hint},
      {"a last operand that is missing, with -D",
       {{"a", "b", "new"}, leading_directories},
       1,
       "",
       "install: installing multiple files, but last argument, `new' is not a directory\n" +
           usage_hint},
  };
  expect_outcomes(cases);
}

// -t DIRECTORY: every operand a source; the directory must be one, or
// nothing is installed.  With -D it is made first, with its missing
// parents, as the parents of DEST are: mode 0755, reported with -v; an
// existing one, or a link to one, is used as it is.
TEST(InstallFileOperands, TargetDirectoryIsOneOrIsMadeWithLeadingDirectories) {
  const form_case cases[] = {
      {"a directory",
       {{"a", "x/f"}, into("out")},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}, {"out/f", made_file("from x")}}},
      {"a file", {{"a", "b"}, into("file")}, 1, "", "install: target `file' is not a directory\n"},
      {"missing",
       {{"a"}, into("missing")},
       1,
       "",
       "install: target `missing' is not a directory\n"},
      {"missing, with -D",
       {{"a"}, into("new", leading_directories)},
       0,
       "",
       "",
       {{"new", made_directory()}, {"new/a", made_file("from a")}}},
      {"missing with its parent, with -D and a mode for the files",
       {{"a", "b"},
        into("new/sub",
             [](install_options &options) {
               options.make_leading_dirs = true;
               options.install_mode = 0644;
             })},
       0,
       "",
       "",
       {{"new", made_directory()},
        {"new/sub", made_directory()},
        {"new/sub/a", made_file("from a", geteuid(), 0644)},
        {"new/sub/b", made_file("from b", geteuid(), 0644)}}},
      {"missing, with -D and -v",
       {{"a"},
        into("out/new/sub",
             [](install_options &options) {
               options.make_leading_dirs = true;
               options.copy.announce_actions = 1;
             })},
       0,
       "`a' -> `out/new/sub/a'\n",
       "install: creating directory `out/new'\ninstall: creating directory `out/new/sub'\n",
       {{"out/new", made_directory()},
        {"out/new/sub", made_directory()},
        {"out/new/sub/a", made_file("from a")}}},
      {"existing, with -D",
       {{"a"}, into("kept", leading_directories)},
       0,
       "",
       "",
       {{"kept/a", made_file("from a")}}},
      {"a link to a directory, with -D",
       {{"a"}, into("link-to-out", leading_directories)},
       0,
       "",
       "",
       {{"out/a", made_file("from a")}}},
      {"below a file, with -D",
       {{"a"}, into("file/sub", leading_directories)},
       1,
       "",
       "install: `file' exists but is not a directory\n"},
      {"a file, with -D",
       {{"a"}, into("file", leading_directories)},
       1,
       "",
       "install: `file' exists but is not a directory\n"},
      {"not to be made by the user, with -D",
       {{"a"}, into("new/sub", leading_directories), false, true},
       1,
       "",
       "install: cannot create directory `new': Permission denied\n"},
      {"made by the user, with -D and -v",
       {{"a"},
        into("mine/new/sub",
             [](install_options &options) {
               options.make_leading_dirs = true;
               options.copy.announce_actions = 1;
             }),
        false,
        true},
       0,
       "`a' -> `mine/new/sub/a'\n",
       "install: creating directory `mine/new'\n"
       "install: creating directory `mine/new/sub'\n",
       {{"mine/new", made_directory(nobody)},
        {"mine/new/sub", made_directory(nobody)},
        {"mine/new/sub/a", made_file("from a", nobody)}}},
  };
  expect_outcomes(cases);
}

// The directory several sources go into is looked up once for all of
// them: a directory put in its place while the first source is read gets
// none of them.  The first source is a FIFO, whose writer makes the swap
// once install has opened it.
TEST(InstallFileOperands, TheDirectoryIsLookedUpOnceForAllItsSources) {
  for (bool target : {false, true}) {
    SCOPED_TRACE(target ? "-t d fifo b" : "fifo b d");
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    write_file(dir / "b", "from b");
    testkit::make_dir(dir / "d");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const int fd = testkit::open_fifo_for_writing(dir / "fifo", 20);
      if (fd < 0) _exit(1);
      const bool swapped = rename((dir / "d").c_str(), (dir / "d.moved").c_str()) == 0 &&
                           mkdir((dir / "d").c_str(), 0755) == 0;
      const bool written = write(fd, "from the fifo", 13) == 13;
      _exit(swapped && written && close(fd) == 0 ? 0 : 2);
    }
    form_call call;
    if (target) {
      call.operands = {"fifo", "b"};
      call.set = into("d");
    } else {
      call.operands = {"fifo", "b", "d"};
    }
    const testkit::child_result r = call_form(dir.path(), call);
    kill(writer, SIGKILL);
    int writer_status = 0;
    waitpid(writer, &writer_status, 0);
    ASSERT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0)
        << "the writer did not swap the directory";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(install_test::entries(dir / "d.moved"), (std::vector<std::string>{"b", "fifo"}));
    EXPECT_EQ(read_file(dir / "d.moved/fifo"), "from the fifo");
    EXPECT_EQ(read_file(dir / "d.moved/b"), "from b");
    EXPECT_EQ(install_test::entries(dir / "d"), std::vector<std::string>{});
  }
}

// -d: every operand is made with its missing parents, one failure stopping
// none of the others, each reported with -v.
TEST(CreateDirectoryOperands, MakesEachOperandWhateverBecameOfTheOthers) {
  const form_case cases[] = {
      {"with parents",
       {{"p/q", "r"}, {}, true},
       0,
       "",
       "",
       {{"p", made_directory()}, {"p/q", made_directory()}, {"r", made_directory()}}},
      {"announced",
       {{"p/q", "out", "r"}, announced, true},
       0,
       "",
       "install: creating directory `p'\n"
       "install: creating directory `p/q'\n"
       "install: creating directory `r'\n",
       {{"p", made_directory()}, {"p/q", made_directory()}, {"r", made_directory()}}},
      {"with the mode of the run, the parents too",
       {{"p/q"}, [](install_options &options) { options.install_mode = 0700; }, true},
       0,
       "",
       "",
       {{"p", made_directory(geteuid(), 0700)}, {"p/q", made_directory(geteuid(), 0700)}}},
      {"after failures",
       {{"file/sub", "p", "file", "q/r"}, {}, true},
       1,
       "",
       "install: `file' exists but is not a directory\n"
       "install: `file' exists but is not a directory\n",
       {{"p", made_directory()}, {"q", made_directory()}, {"q/r", made_directory()}}},
      {"where the user may not make them",
       {{"new", "mine/new", "also/new"}, {}, true, true},
       1,
       "",
       "install: cannot create directory `new': Permission denied\n"
       "install: cannot create directory `also': Permission denied\n",
       {{"mine/new", made_directory(nobody)}}},
  };
  expect_outcomes(cases);
}

// An operand that leaves the process elsewhere, unable even to go back
// where it started, would have the next ones made in the wrong place: the
// run goes back first, or ends there.  Here the first operand is the
// starting directory itself, reached through a new directory in it, and
// its mode leaves the unprivileged user no way back into it.
TEST(CreateDirectoryOperands, EndsTheRunWhereItCannotGoBackToWhereItStarted) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "start", 0700);
  testkit::give_to_unprivileged(dir / "start");
  const testkit::child_result r =
      call_form(dir / "start", {{"../start/new/../../start", "later"},
                                [](install_options &options) { options.install_mode = 01000; },
                                true,
                                true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: failed to return to initial working directory: Permission denied\n"
            "install: failed to return to initial working directory: Permission denied\n");
  chmod((dir / "start").c_str(), 0755);
  EXPECT_EQ(install_test::entries(dir / "start"), std::vector<std::string>{"new"});
  EXPECT_EQ(install_test::entries(dir.path()), std::vector<std::string>{"start"});
}

}  // namespace
