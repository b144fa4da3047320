// Backups of replaced destinations: the CONTROL words and their
// abbreviations, VERSION_CONTROL, the suffix options, and how the
// command line decides whether backups are made at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/file_systems.h"
#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// A directory holding the source "new" and an old destination "dest",
// plus whatever earlier backups a case asks for.
struct backup_scene {
  temp_dir dir;
  explicit backup_scene(std::initializer_list<std::string> earlier_backups = {}) {
    write_file(dir / "new", "new content");
    write_file(dir / "dest", "old content", 0640);
    for (const auto &name : earlier_backups) write_file(dir / name, "earlier " + name);
  }
  run_result run(std::vector<std::string> options, std::vector<std::string> env = run_spec{}.env) {
    options.insert(options.end(), {"new", "dest"});
    run_spec spec = in_dir(dir.path());
    spec.env = std::move(env);
    return install(options, spec);
  }
};

TEST(InstallBackup, ControlWordsAndAbbreviations) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> present;  // earlier backups
    std::string backup;                // "" for none
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{"--backup=none"}, {}, ""},
      {{"--backup=off"}, {}, ""},
      {{"--backup=simple"}, {}, "dest~"},
      {{"--backup=never"}, {}, "dest~"},
      {{"--backup=existing"}, {}, "dest~"},
      {{"--backup=existing"}, {"dest.~2~"}, "dest.~3~"},
      {{"--backup=nil"}, {"dest.~1~", "dest.~9~"}, "dest.~10~"},
      {{"--backup=numbered"}, {}, "dest.~1~"},
      {{"--backup=numbered"}, {"dest~"}, "dest.~1~"},
      {{"--backup=t"}, {"dest.~1~", "dest.~7~"}, "dest.~8~"},
      // Unambiguous abbreviations.
      {{"--backup=no"}, {}, ""},
      {{"--backup=of"}, {}, ""},
      {{"--backup=s"}, {}, "dest~"},
      {{"--backup=ne"}, {}, "dest~"},
      {{"--backup=ex"}, {}, "dest~"},
      {{"--backup=ni"}, {"dest.~4~"}, "dest.~5~"},
      {{"--backup=nu"}, {}, "dest.~1~"},
      // Abbreviated option name, too.
      {{"--back=simple"}, {}, "dest~"},
      {{"--b=numbered"}, {}, "dest.~1~"},
      // -b and --backup without a word: numbered if numbered ones exist.
      {{"-b"}, {}, "dest~"},
      {{"-b"}, {"dest.~3~"}, "dest.~4~"},
      {{"--backup"}, {}, "dest~"},
      {{"--backup="}, {"dest.~1~"}, "dest.~2~"},
      // The last word given counts.
      {{"--backup=t", "--backup=simple"}, {}, "dest~"},
      {{"--backup=simple", "-b"}, {}, "dest~"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "(none)" : c.options.back());
    backup_scene scene{};
    for (const auto &name : c.present) write_file(scene.dir / name, "earlier");
    auto r = scene.run(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(scene.dir / "dest"), "new content");
    EXPECT_EQ(testkit::mode_of(scene.dir / "dest"), 0755u);
    std::vector<std::string> expected = {"dest", "new"};
    expected.insert(expected.end(), c.present.begin(), c.present.end());
    if (!c.backup.empty()) {
      expected.push_back(c.backup);
      // The backup is the old file itself, renamed.
      EXPECT_EQ(read_file(scene.dir / c.backup), "old content");
      EXPECT_EQ(testkit::mode_of(scene.dir / c.backup), 0640u);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(scene.dir.path()), expected);
  }
}

TEST(InstallBackup, BadControlWordsEndTheRunWithTheList) {
  struct Case {
    std::vector<std::string> options;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--backup=bogus"}, "install: invalid argument `bogus' for `backup type'\n"},
      {{"--backup=n"}, "install: ambiguous argument `n' for `backup type'\n"},
      {{"--backup=nonex"}, "install: invalid argument `nonex' for `backup type'\n"},
      {{"--backup=NONE"}, "install: invalid argument `NONE' for `backup type'\n"},
      {{"--backup=e\tx"}, "install: invalid argument `e\\tx' for `backup type'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0]);
    backup_scene scene;
    auto r = scene.run(c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + valid_list + usage_hint);
    EXPECT_EQ(read_file(scene.dir / "dest"), "old content");
    EXPECT_EQ(entries(scene.dir.path()), (std::vector<std::string>{"dest", "new"}));
  }
}

TEST(InstallBackup, VersionControlVariable) {
  struct Case {
    std::vector<std::string> options;
    std::string value;
    std::string backup;
  };
  const Case cases[] = {
      {{"-b"}, "t", "dest.~1~"},
      {{"-b"}, "numbered", "dest.~1~"},
      {{"-b"}, "simple", "dest~"},
      {{"-b"}, "nev", "dest~"},
      {{"-b"}, "", "dest~"},
      {{"-b"}, "none", ""},
      {{"--backup="}, "t", "dest.~1~"},
      // A word on the command line wins over the variable.
      {{"--backup=simple"}, "t", "dest~"},
      {{"--backup=simple"}, "bogus", "dest~"},
      // Without a backup option the variable is not even read.
      {{}, "t", ""},
      {{}, "bogus", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.options.empty() ? "(none)" : c.options[0]) + " " + c.value);
    backup_scene scene;
    auto r = scene.run(c.options, env_with({"VERSION_CONTROL=" + c.value}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (!c.backup.empty()) {
      EXPECT_EQ(read_file(scene.dir / c.backup), "old content");
    }
    EXPECT_EQ(entries(scene.dir.path()).size(), c.backup.empty() ? 2u : 3u);
  }

  backup_scene scene;
  auto r = scene.run({"-b"}, env_with({"VERSION_CONTROL=bogus"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: invalid argument `bogus' for `$VERSION_CONTROL'\n" + valid_list + usage_hint);
  r = scene.run({"--backup"}, env_with({"VERSION_CONTROL=n"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: ambiguous argument `n' for `$VERSION_CONTROL'\n" + valid_list + usage_hint);
  EXPECT_EQ(read_file(scene.dir / "dest"), "old content");
}

TEST(InstallBackup, SuffixOptionAndVariable) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string backup;
  };
  const Case cases[] = {
      // -S asks for backups by itself.
      {{"-S", ".orig"}, {}, "dest.orig"},
      {{"--suffix=.orig"}, {}, "dest.orig"},
      {{"--su", ".old"}, {}, "dest.old"},
      {{"-S.x"}, {}, "dest.x"},
      // The variable alone does not.
      {{}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, ""},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, "dest.bak"},
      {{"--backup=simple"}, {"SIMPLE_BACKUP_SUFFIX=_prev"}, "dest_prev"},
      {{"-S", ".opt"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, "dest.opt"},
      // The suffix is for simple backups; numbered ones keep their form.
      {{"-S", ".orig", "--backup=numbered"}, {}, "dest.~1~"},
      {{"-S", ".orig", "--backup=none"}, {}, ""},
      // -S with VERSION_CONTROL choosing the kind.
      {{"-S", ".orig"}, {"VERSION_CONTROL=t"}, "dest.~1~"},
      // An empty suffix would name the file itself as its backup; the
      // usual suffix is used instead, and the old content survives.
      {{"-S", ""}, {}, "dest~"},
      {{"--suffix="}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, "dest~"},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX="}, "dest~"},
      {{"--backup=simple", "-S", ""}, {}, "dest~"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? c.env[0] : c.options[0]);
    backup_scene scene;
    auto r = scene.run(c.options, env_with(c.env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(scene.dir / "dest"), "new content");
    if (c.backup.empty()) {
      EXPECT_EQ(entries(scene.dir.path()), (std::vector<std::string>{"dest", "new"}));
    } else {
      EXPECT_EQ(read_file(scene.dir / c.backup), "old content");
      EXPECT_EQ(entries(scene.dir.path()).size(), 3u);
    }
  }
}

TEST(InstallBackup, ObsoleteVersionControlOptionWarnsAndActsAsBackup) {
  const std::string warning =
      "install: warning: --version-control (-V) is obsolete;  support for it\n"
      "will be removed in some future release.  Use --backup=numbered instead.\n";
  for (const std::vector<std::string> &options : {std::vector<std::string>{"-V", "numbered"},
                                                  {"-Vnumbered"},
                                                  {"--version-control=numbered"},
                                                  {"--version-c", "numbered"}}) {
    SCOPED_TRACE(options[0]);
    backup_scene scene;
    auto r = scene.run(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(read_file(scene.dir / "dest.~1~"), "old content");
  }

  // The word is printed as given, then judged like any CONTROL word.
  backup_scene scene;
  auto r = scene.run({"-V", "bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: warning: --version-control (-V) is obsolete;  support for it\n"
            "will be removed in some future release.  Use --backup=bogus instead.\n"
            "install: invalid argument `bogus' for `backup type'\n" +
                valid_list + usage_hint);
  EXPECT_EQ(entries(scene.dir.path()), (std::vector<std::string>{"dest", "new"}));
}

TEST(InstallBackup, ArgumentOfBackupMustBeAttached) {
  // "numbered" is the first of three operands here, not the CONTROL word.
  temp_dir dir;
  write_file(dir / "numbered", "n");
  write_file(dir / "a", "a");
  testkit::make_dir(dir / "b");
  write_file(dir / "b/a", "old a");
  auto r = install({"--backup", "numbered", "a", "b"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "b/numbered"), "n");
  EXPECT_EQ(read_file(dir / "b/a"), "a");
  // The default kind with no numbered backups present: simple.
  EXPECT_EQ(read_file(dir / "b/a~"), "old a");

  // With a regular file last, the three operands are refused as a whole.
  write_file(dir / "c", "c");
  r = install({"--backup", "numbered", "a", "c"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: installing multiple files, but last argument, `c' is not a directory\n" +
                usage_hint);
  EXPECT_EQ(read_file(dir / "c"), "c");
  EXPECT_FALSE(testkit::exists(dir / "c~"));
}

TEST(InstallBackup, VerboseNamesTheBackup) {
  backup_scene scene;
  auto r = scene.run({"-v", "-S", ".orig"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "`new' -> `dest' (backup: `dest.orig')\n");
}

TEST(InstallBackup, RepeatedLastNamesWithBackups) {
  // Several sources with one last name into one directory: the second
  // would replace a file this run has just made, which only numbered
  // backups allow (the first copy is then kept as a backup).
  temp_dir dir;
  testkit::make_dir(dir / "x");
  testkit::make_dir(dir / "y");
  testkit::make_dir(dir / "out");
  write_file(dir / "x/f", "from x");
  write_file(dir / "y/f", "from y");

  auto r = install({"--backup=numbered", "x/f", "y/f", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out/f"), "from y");
  EXPECT_EQ(read_file(dir / "out/f.~1~"), "from x");

  testkit::remove_tree(dir / "out");
  testkit::make_dir(dir / "out");
  r = install({"--backup=simple", "x/f", "y/f", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite just-created `out/f' with `y/f'\n");
  EXPECT_EQ(read_file(dir / "out/f"), "from x");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"f"});
}

void unprivileged_user_backs_up_in_a_writable_directory() {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "work");
  write_file(dir / "work/new", "new content");
  write_file(dir / "work/dest", "old content", 0444);
  testkit::give_to_unprivileged(dir / "work");
  testkit::give_to_unprivileged(dir / "work/dest");
  testkit::make_dir(dir / "locked");
  write_file(dir / "locked/dest", "old content");
  testkit::give_to_unprivileged(dir / "locked/dest");
  testkit::settle(dir);
  auto r = install({"-b", "new", "dest"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "work/dest"), "new content");
  EXPECT_EQ(read_file(dir / "work/dest~"), "old content");

  // In a directory it may not write, the old file cannot be moved aside.
  r = install({"-b", dir / "work/new", "dest"}, unprivileged_in(dir / "locked"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot backup `dest': Permission denied\n");
  EXPECT_EQ(read_file(dir / "locked/dest"), "old content");
  EXPECT_EQ(entries(dir / "locked"), std::vector<std::string>{"dest"});
}

// The destination's directory is opened once, and everything a backup
// needs of it (the numbers in use, the longest name it takes, whether the
// backup name is the source's) is asked through that descriptor: after
// the open, no call names the directory again.  The name is long enough
// for its limit to be asked.
TEST(InstallBackup, TheDestinationsDirectoryIsNamedOnce) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const std::string name = "a-destination-with-a-name-long-enough-to-ask-for-the-limit";
  const std::pair<const char *, const char *> cases[] = {
      {"-b", "~"}, {"--backup=simple", "~"}, {"--backup=numbered", ".~1~"}};
  for (const auto &[option, suffix] : cases) {
    SCOPED_TRACE(option);
    temp_dir dir, scratch;
    testkit::make_dir(dir / "sub");
    write_file(dir / "src", "new content");
    write_file(dir / ("sub/" + name), "old content");
    failio::arming trace;
    trace.trace = true;
    const failio::armed_run run = failio::run_program(
        "install", {option, "src", "sub/" + name}, in_dir(dir.path()), trace, scratch / "report");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    bool opened = false;
    for (const failio::reported_call &call : run.reported.traced) {
      const bool names_it = call.detail.rfind("sub", 0) == 0;
      if (opened)
        EXPECT_FALSE(names_it) << call.function << " " << call.detail;
      else
        opened = names_it && call.function.rfind("open", 0) == 0;
    }
    EXPECT_TRUE(opened) << "the directory was never opened";
    EXPECT_EQ(read_file(dir / ("sub/" + name + suffix)), "old content");
  }
}

TEST(InstallBackup, UnprivilegedUserBacksUpInAWritableDirectory) {
  unprivileged_user_backs_up_in_a_writable_directory();
}

class InstallBackupOnEachFileSystem : public testkit::test_on_file_systems {};

TEST_P(InstallBackupOnEachFileSystem, UnprivilegedUserBacksUpInAWritableDirectory) {
  unprivileged_user_backs_up_in_a_writable_directory();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InstallBackupOnEachFileSystem,
                         testing::ValuesIn(testkit::mounted_file_systems),
                         testkit::file_system_name);

// Backups never lose a version.  Each case installs three versions in a
// row over one destination; after each run the destination holds the
// newest version installed, a refusal changes nothing in the directory,
// and with numbered backups every earlier version is still there.
struct backup_safety_case {
  const char *name;
  std::string destination;
  std::vector<std::string> options;
  bool unprivileged;  // in a directory it may write and search but not read
  // Set-up beyond the source and the destination.
  void (*prepare)(const temp_dir &dir, const std::string &destination);
  bool keeps_every_version;
  std::vector<std::string> errors;  // one per run, "" for success
  // The unprivileged user's directory's mode.
  mode_t directory_mode = 0333;
  // The destination stays root's: under fs.protected_hardlinks the user
  // may not link to it.
  bool destination_of_another = false;
  // Where the first run's old file goes; every other file there before it
  // stays as it was.
  const char *first_backup = nullptr;
};

void PrintTo(const backup_safety_case &c, std::ostream *os) {
  *os << c.name;
}

const std::string at_the_limit = std::string(254, 'a') + "~";
const std::string too_long_for_a_number = std::string(253, 'b');

std::string cannot_backup(const std::string &name, const std::string &error) {
  return "install: cannot backup `" + name + "': " + error + "\n";
}

const backup_safety_case backup_safety_cases[] = {
    {"name_at_the_limit_that_ends_in_the_suffix", at_the_limit, {"--backup=simple"}, false,
     nullptr, true,
     std::vector<std::string>(3, cannot_backup(at_the_limit, "File name too long"))},
    {"numbered_in_a_directory_that_cannot_be_read", "dest", {"--backup=numbered"}, true,
     [](const temp_dir &dir, const std::string &) {
       write_file(dir / "work/dest.~1~", "earlier 1");
       write_file(dir / "work/dest.~2~", "earlier 2");
     },
     true, {"", "", ""}},
    {"numbered_where_the_number_does_not_fit", too_long_for_a_number, {"--backup=numbered"},
     false, nullptr, true,
     {"", cannot_backup(too_long_for_a_number, "File exists"),
      cannot_backup(too_long_for_a_number, "File exists")}},
    {"numbered_in_a_readable_directory", "dest", {"--backup=t"}, false, nullptr, true,
     {"", "", ""}},
    // The source keeps its data under its own name; the backup name is
    // backed up over like any file.
    {"second_hard_link_of_the_source_at_the_backup_name", "dest", {"--backup=simple"}, false,
     [](const temp_dir &dir, const std::string &) {
       ASSERT_EQ(link((dir / "work/src").c_str(), (dir / "work/dest~").c_str()), 0);
     },
     false, {"", "", ""}},
    {"source_is_a_link_to_the_backup_name", "dest", {"--backup=simple"}, false,
     [](const temp_dir &dir, const std::string &) {
       write_file(dir / "work/dest~", "precious");
       ASSERT_EQ(unlink((dir / "work/src").c_str()), 0);
       testkit::make_symlink("dest~", dir / "work/src");
     },
     true,
     std::vector<std::string>(
         3, "install: backing up `dest' would destroy source;  `src' not copied\n")},
    // The old file is another user's, which this one may not link to: the
    // new file takes the first free number by a rename that never
    // replaces, then exchanges names with it.  The numbers cannot be read,
    // so the first is tried: taken, it stays as it is, and the next is
    // used.
    {"numbered_where_links_to_the_old_file_are_refused", "dest", {"--backup=numbered"}, true,
     [](const temp_dir &dir, const std::string &) {
       write_file(dir / "work/dest.~1~", "earlier 1");
     },
     true, {"", "", ""}, 0300, true, "dest.~2~"},
};

// Where links to the old file are refused, the new file takes the number
// by a rename that never replaces, then exchanges names with the old one:
// a backup that another run made under that number meanwhile (while the
// first such rename is held here) stays, and the next number is used.
TEST(BackupSafetyWhileRacing, ABackupMadeMeanwhileIsNeverReplaced) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  if (!install_test::hard_links_protected())
    GTEST_SKIP() << install_test::links_not_protected;
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  temp_dir dir, scratch;
  const std::string work = dir / "work";
  testkit::make_dir(work);
  write_file(work + "/src", "version 1");
  write_file(work + "/dest", "version 0");
  write_file(work + "/dest.~1~", "earlier 1");
  testkit::give_to_unprivileged(work + "/src");
  testkit::give_to_unprivileged(work + "/dest.~1~");
  testkit::give_to_unprivileged(work);
  testkit::give_to_unprivileged(scratch.path());
  ASSERT_EQ(chmod(work.c_str(), 0300), 0);

  failio::arming what;
  what.plan = "renameat2:1:pause";
  what.pause_ms = 20000;
  what.release = scratch / "release";
  failio::held_run run("install", {"--backup=numbered", "src", "dest"}, unprivileged_in(work), what,
                       scratch / "report");
  const bool held = run.wait_until_held();
  if (held) write_file(work + "/dest.~2~", "made meanwhile");
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << "the exchange was never held: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(work + "/dest"), "version 1");
  EXPECT_EQ(read_file(work + "/dest.~1~"), "earlier 1");
  EXPECT_EQ(read_file(work + "/dest.~2~"), "made meanwhile");
  EXPECT_EQ(read_file(work + "/dest.~3~"), "version 0");
  EXPECT_EQ(entries(work), (std::vector<std::string>{"dest", "dest.~1~", "dest.~2~", "dest.~3~", "src"}));
}

// Contents of the directory's regular files but the source, and its names.
std::vector<std::string> contents_of(const std::string &directory) {
  std::vector<std::string> found;
  for (const std::string &name : entries(directory)) {
    struct stat status = testkit::lstat_of(directory + "/" + name);
    if (name != "src" && S_ISREG(status.st_mode)) found.push_back(read_file(directory + "/" + name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

class BackupSafety : public testkit::table_on_file_systems<backup_safety_case> {};

TEST_P(BackupSafety, NoVersionIsLost) {
  const backup_safety_case &c = the_case();
  if (c.unprivileged && !testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  if (c.destination_of_another && !install_test::hard_links_protected())
    GTEST_SKIP() << install_test::links_not_protected;
  temp_dir dir;
  const std::string work = dir / "work";
  testkit::make_dir(work);
  write_file(work + "/src", "version 1");
  write_file(work + "/" + c.destination, "version 0");
  if (c.prepare != nullptr) c.prepare(dir, c.destination);
  if (c.unprivileged) {
    for (const std::string &name : entries(work))
      if (!(c.destination_of_another && name == c.destination))
        testkit::give_to_unprivileged(work + "/" + name);
    testkit::give_to_unprivileged(work);
    ASSERT_EQ(chmod(work.c_str(), c.directory_mode), 0);
  }
  // The old file and the earlier backups lie in an overlay's lower layer.
  testkit::settle(dir);
  std::vector<std::pair<std::string, std::string>> others_before;
  for (const std::string &name : c.first_backup != nullptr ? entries(work) : std::vector<std::string>{})
    if (name != "src" && name != c.destination)
      others_before.emplace_back(name, read_file(work + "/" + name));

  std::vector<std::string> versions = contents_of(work);
  std::string newest = "version 0";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string version = "version " + std::to_string(run);
    // A new source file each time, so that a link to the old one keeps
    // what it held.
    struct stat source;
    if (lstat((work + "/src").c_str(), &source) == 0 && S_ISREG(source.st_mode)) {
      ASSERT_EQ(unlink((work + "/src").c_str()), 0);
      write_file(work + "/src", version);
      if (c.unprivileged) testkit::give_to_unprivileged(work + "/src");
    }
    const std::vector<std::string> names_before = entries(work);
    const std::vector<std::string> contents_before = contents_of(work);

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"src", c.destination});
    run_spec spec = in_dir(work);
    spec.unprivileged = c.unprivileged;
    auto r = install(args, spec);
    const std::string &error = c.errors[run - 1];
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(r.status, error.empty() ? 0 : 1);
    if (error.empty()) {
      newest = read_file(work + "/src");
      versions.push_back(newest);
      std::sort(versions.begin(), versions.end());
    } else {
      EXPECT_EQ(entries(work), names_before);
      EXPECT_EQ(contents_of(work), contents_before);
    }
    EXPECT_EQ(read_file(work + "/" + c.destination), newest);
    if (run == 1 && c.first_backup != nullptr) {
      EXPECT_EQ(read_file(work + "/" + c.first_backup), "version 0");
      for (const auto &[name, contents] : others_before)
        EXPECT_EQ(read_file(work + "/" + name), contents) << name;
    }
    if (c.keeps_every_version) {
      std::vector<std::string> now = contents_of(work);
      for (const std::string &v : versions)
        EXPECT_NE(std::find(now.begin(), now.end(), v), now.end()) << v << " is lost";
    }
    for (const std::string &name : entries(work))
      EXPECT_EQ(mark_temporary_names(name).find(".brindle-*"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Install, BackupSafety,
                         testing::ValuesIn(testkit::on_usual_file_system(backup_safety_cases)),
                         testkit::case_on_file_system_name<backup_safety_case>);

INSTANTIATE_TEST_SUITE_P(
    FileSystems, BackupSafety,
    testing::ValuesIn(testkit::on_mounted_file_systems(
        backup_safety_cases,
        {"numbered_in_a_directory_that_cannot_be_read", "numbered_in_a_readable_directory",
         "second_hard_link_of_the_source_at_the_backup_name", "source_is_a_link_to_the_backup_name",
         "numbered_where_links_to_the_old_file_are_refused"})),
    testkit::case_on_file_system_name<backup_safety_case>);

}  // namespace
