// Copying one entry: the checks before the copy, replacement rules and
// questions, backups and putting them back, hard links kept, and moves.
#include "copy/copy_entry.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using engine_test::copy_pair;
using engine_test::install_settings;
using engine_test::run_copies;
using engine_test::run_copy;
using engine_test::run_options;
using engine_test::tree_settings;
using engine_test::unprivileged;
using testkit::exists;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// Each question asked during the run takes its answer from this text. An empty string gives end of
// input at the first question, which the ask tests count as a no.
run_options with_input(const std::string &input) {
  run_options options;
  options.input = input;
  return options;
}

// Built on tree_settings rather than install_settings because several moves take a directory as
// their source, and install_settings turns a directory away as omitted.
copy_settings moving() {
  copy_settings co = tree_settings();
  co.move_instead = 1;
  return co;
}

// EXPECT_DEATH runs its statement in a child process, but files made there would still appear on
// disk. The last check therefore shows that both calls to copy() stopped before they made the
// destination.
TEST(CopySettings, InvalidRecordsStopTheProgram) {
  temp_dir dir;
  write_file(dir / "f", "x");
  // A record left as zero-filled memory, without the defaults.
  copy_settings zeros;
  // Going through void * keeps the compiler from warning that a type with its own initial values
  // is cleared as raw memory.
  std::memset(static_cast<void *>(&zeros), 0, sizeof zeros);
  int nested = 0;
  EXPECT_DEATH(copy((dir / "f").c_str(), (dir / "g").c_str(), 0, &zeros, &nested, nullptr),
               "Assertion");
  copy_settings bad_backup = install_settings();
  // The value 4 is none of the four kinds that the next test finds valid. The rest of the record
  // comes from install_settings, so this field alone decides the outcome.
  bad_backup.backup_type = static_cast<backup_type>(4);
  EXPECT_DEATH(copy((dir / "f").c_str(), (dir / "g").c_str(), 0, &bad_backup, &nested, nullptr),
               "Assertion");
  // The check asserts on a null record instead of returning false, so a caller cannot use it to
  // probe for one.
  EXPECT_DEATH(valid_options(nullptr), "Assertion");
  EXPECT_FALSE(exists(dir / "g"));
}

TEST(CopySettings, GoodRecordsAreValid) {
  copy_settings co = install_settings();
  // Four backup kinds by three sparse modes give twelve records. One record is reused, which works
  // because both fields are set again in each round.
  for (backup_type b : {backup_type::none, backup_type::simple, backup_type::numbered_existing,
                        backup_type::numbered})
    for (sparse_mode s : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
      co.backup_type = b;
      co.sparse_mode = s;
      EXPECT_TRUE(valid_options(&co));
    }
}

// The out flags obey different rules: nested_in_self is cleared for a copy and for a move, while
// rename_done is written at the start of a move but not of a plain copy. The value 7 is neither 0
// nor 1, so it shows a flag that the call did not touch.
TEST(CopyOneEntry, UnreadableSourceIsReportedAndClearsTheOutFlags) {
  temp_dir dir;
  auto run = run_copy(install_settings(), dir / "missing", dir / "dest");
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.calls[0].nested_in_self, 0);
  EXPECT_EQ(run.calls[0].rename_done, 7);  // not moving: left alone
  EXPECT_EQ(run.err,
            "install: cannot stat " + q(dir / "missing") + ": No such file or directory\n");

  // For a move the flag must be cleared even though the source could not be read, or the caller
  // would act on whatever the variable held before.
  auto moved = run_copy(moving(), dir / "missing", dir / "dest");
  EXPECT_EQ(moved.result(), 1);
  EXPECT_EQ(moved.calls[0].rename_done, 0);
  EXPECT_EQ(moved.calls[0].nested_in_self, 0);
}

// A destination that does not exist is normal and is simply created. Here the lookup fails for
// another reason, because plain is a regular file used as a directory (ENOTDIR), and that must end
// the entry with 1.
TEST(CopyOneEntry, UnexaminableDestinationIsReported) {
  temp_dir dir;
  write_file(dir / "f", "data");
  write_file(dir / "plain", "");
  auto run = run_copy(install_settings(), dir / "f", dir / "plain/x");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: cannot stat " + q(dir / "plain/x") + ": Not a directory\n");
}

// install_settings does not descend into directories, so the directory is refused before anything
// is made at the destination, and the refusal counts as a failure.
TEST(CopyOneEntry, DirectoryWithoutDescendingIsOmitted) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  auto run = run_copy(install_settings(), dir / "d", dir / "e");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: omitting directory " + q(dir / "d") + "\n");
  EXPECT_FALSE(exists(dir / "e"));
}

// Three clashes between source and destination type, each refused with 1. The cases run over the
// same files, so a refusal that changed something would also upset the cases after it and the
// checks at the end.
TEST(CopyOneEntry, TypeClashesAreRefused) {
  temp_dir dir;
  write_file(dir / "f", "data");
  testkit::make_dir(dir / "d");
  testkit::make_dir(dir / "d2");
  struct case_ {
    copy_settings co;
    std::string from, to, message;
  };
  // The first pair needs tree_settings, since install_settings would report the directory as
  // omitted. In the last pair both directories are empty, which rename(2) itself would accept, so
  // the refusal has to come from a check made before the rename.
  const case_ cases[] = {
      {tree_settings(), dir / "d", dir / "f",
       "cannot overwrite non-directory " + q(dir / "f") + " with directory " + q(dir / "d")},
      {install_settings(), dir / "f", dir / "d",
       "cannot overwrite directory " + q(dir / "d") + " with non-directory"},
      {moving(), dir / "d", dir / "d2", "cannot overwrite directory " + q(dir / "d2")},
  };
  for (const case_ &c : cases) {
    auto run = run_copy(c.co, c.from, c.to);
    EXPECT_EQ(run.result(), 1) << c.message;
    EXPECT_EQ(run.err, "install: " + c.message + "\n");
  }
  EXPECT_EQ(read_file(dir / "f"), "data");
  EXPECT_TRUE(exists(dir / "d"));
}

// The repeat is recognised by the source alone: the second pair names another destination, and
// still nothing is made there. Its result is 0, so a caller cannot tell the skipped copy from a
// finished one by the result.
TEST(CopyOneEntry, SourceGivenTwiceOnlyWarns) {
  temp_dir dir;
  write_file(dir / "f", "data");
  run_options options;
  // Repeats are noticed when the run has this table. AskPolicyConsumesAWholeLongLine copies one
  // source twice without it, and both copies are carried out.
  options.source_table = true;
  auto run =
      run_copies(install_settings(), {{dir / "f", dir / "one"}, {dir / "f", dir / "two"}}, options);
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.result(0), 0);
  EXPECT_EQ(run.result(1), 0);
  EXPECT_EQ(run.err,
            "install: warning: source file " + q(dir / "f") + " specified more than once\n");
  EXPECT_TRUE(exists(dir / "one"));
  EXPECT_FALSE(exists(dir / "two"));
}

// With backups on, a repeated source is neither warned about nor skipped, because the earlier
// result is kept under its backup name.
TEST(CopyOneEntry, SourceGivenTwiceWithBackupsIsCopiedAgain) {
  temp_dir dir;
  write_file(dir / "f", "data");
  copy_settings co = install_settings();
  co.backup_type = backup_type::simple;
  run_options options;
  options.source_table = true;
  auto run = run_copies(co, {{dir / "f", dir / "one"}, {dir / "f", dir / "one"}}, options);
  EXPECT_EQ(run.result(0), 0);
  EXPECT_EQ(run.result(1), 0);
  EXPECT_EQ(run.err, "");
  // The first copy finds no destination and so makes no backup. The existence of one~ therefore
  // proves that the second copy ran and moved the first one's result aside.
  EXPECT_EQ(read_file(dir / "one~"), "data");
}

// With the destination table, a name made earlier in the run is protected from a different source.
// No backup and a simple backup both lead to refusal, while numbered backups let the second copy
// through, since each earlier result gets a name of its own.
TEST(CopyOneEntry, JustCreatedDestinationIsNotOverwritten) {
  temp_dir dir;
  testkit::make_dir(dir / "a");
  testkit::make_dir(dir / "b");
  testkit::make_dir(dir / "into");
  write_file(dir / "a/f", "from a");
  write_file(dir / "b/f", "from b");
  run_options options;
  options.dest_table = true;
  const std::vector<copy_pair> pairs = {{dir / "a/f", dir / "into/f"},
                                        {dir / "b/f", dir / "into/f"}};

  for (backup_type b : {backup_type::none, backup_type::simple}) {
    copy_settings co = install_settings();
    co.backup_type = b;
    auto run = run_copies(co, pairs, options);
    EXPECT_EQ(run.result(0), 0);
    EXPECT_EQ(run.result(1), 1);
    EXPECT_EQ(run.err, "install: will not overwrite just-created " + q(dir / "into/f") + " with " +
                           q(dir / "b/f") + "\n");
    EXPECT_EQ(read_file(dir / "into/f"), "from a");
    // Each round must start without into/f. If it stayed, the simple round's first copy would find
    // a destination to back up, and in the numbered run the leftover would take .~1~ in place of
    // that run's own first copy.
    remove((dir / "into/f").c_str());
  }

  copy_settings numbered = install_settings();
  numbered.backup_type = backup_type::numbered;
  auto run = run_copies(numbered, pairs, options);
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(read_file(dir / "into/f"), "from b");
  EXPECT_EQ(read_file(dir / "into/f.~1~"), "from a");
}

// The counterpart of the test above: the same clash of two sources on one name, but without the
// table that remembers what the run has made, so the later copy wins.
TEST(CopyOneEntry, WithoutDestinationTableAnEarlierCopyIsReplaced) {
  temp_dir dir;
  write_file(dir / "a", "from a");
  write_file(dir / "b", "from b");
  auto run = run_copies(install_settings(), {{dir / "a", dir / "f"}, {dir / "b", dir / "f"}});
  EXPECT_EQ(run.result(1), 0);
  EXPECT_EQ(read_file(dir / "f"), "from b");
}

// A destination that is as new as the source, or newer, is kept and the result is still 0. Equal
// times count as not newer.
TEST(CopyOneEntry, OnlyIfNewerComparesToTheNanosecond) {
  temp_dir dir;
  copy_settings co = install_settings();
  co.only_if_newer = 1;
  struct case_ {
    // The initialisers below give the nanoseconds first, source then destination, and after them
    // the seconds in the same order.
    long source_ns, dest_ns;
    time_t source_s, dest_s;
    bool replaced;
  };
  // The last two rows catch a comparison that looks at the nanoseconds alone. Source
  // 1000001.000000000 is one nanosecond later than 1000000.999999999 and replaces it, although its
  // nanosecond field is smaller. Source 999999.999999999 is older than 1000000.000000000 and does
  // not, although its field is larger.
  const case_ cases[] = {
      {500, 500, 1000000, 1000000, false},  // equal to the nanosecond
      {501, 500, 1000000, 1000000, true},   // one nanosecond later
      {499, 500, 1000000, 1000000, false},    {0, 999999999, 1000001, 1000000, true},
      {999999999, 0, 999999, 1000000, false},
  };
  for (const case_ &c : cases) {
    // Both files are written afresh in each round, since a replacing case leaves "new" in dst. The
    // times have to be set after this, because writing a file changes its modification time.
    write_file(dir / "src", "new");
    write_file(dir / "dst", "old");
    engine_test::set_times(dir / "src", {c.source_s, c.source_ns}, {c.source_s, c.source_ns});
    engine_test::set_times(dir / "dst", {c.dest_s, c.dest_ns}, {c.dest_s, c.dest_ns});
    auto run = run_copy(co, dir / "src", dir / "dst");
    EXPECT_EQ(run.result(), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "dst"), c.replaced ? "new" : "old") << c.source_ns;
    // Kept: the caller must not remove the source, moving or not.
    EXPECT_EQ(run.calls[0].rename_done, c.replaced ? 7 : 1);
  }
}

// Under the refuse policy a plain copy leaves an existing destination alone without a word, even
// with announcements on. Unlike the only_if_newer skip, it also leaves rename_done untouched at 7.
TEST(CopyOneEntry, RefusePolicyWhenCopying) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "old");
  copy_settings co = install_settings();
  co.replace_policy = REPLACE_REFUSE;
  co.announce_actions = 1;
  auto run = run_copy(co, dir / "src", dir / "dst");
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.calls[0].rename_done, 7);
  EXPECT_EQ(read_file(dir / "dst"), "old");
  // A missing destination is simply made.
  auto fresh = run_copy(co, dir / "src", dir / "fresh");
  EXPECT_EQ(fresh.result(), 0);
  EXPECT_EQ(read_file(dir / "fresh"), "new");
}

// When moving, the refuse policy depends on whether the destination may be written by the user
// running the move. The first part runs as root, for whom mode 0444 is no obstacle; the second
// repeats the move as an ordinary user.
TEST(CopyOneEntry, RefusePolicyWhenMovingSkipsOnlyUnwritableDestinations) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "mine", 0777);
  copy_settings co = moving();
  co.replace_policy = REPLACE_REFUSE;

  // The superuser may write anything, so the destination is replaced.
  write_file(dir / "mine/src", "new");
  write_file(dir / "mine/dst", "old", 0444);
  auto run = run_copy(co, dir / "mine/src", dir / "mine/dst");
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.calls[0].rename_done, 1);
  EXPECT_EQ(read_file(dir / "mine/dst"), "new");
  EXPECT_FALSE(exists(dir / "mine/src"));

  write_file(dir / "mine/src", "new");
  write_file(dir / "mine/dst", "old", 0444);
  write_file(dir / "mine/open", "old", 0666);
  // The link's target does not exist, so a test for write permission that followed the link would
  // fail. The move at the end replaces the link all the same.
  testkit::make_symlink("elsewhere", dir / "mine/link");
  for (const char *name : {"src", "dst", "open"})
    testkit::give_to_unprivileged(dir / "mine/" + name);
  testkit::give_to_unprivileged(dir / "mine/link");
  // With dst back in root's hands and its mode 0444, the user cannot write it. The directory is
  // open to everyone, so a rename over dst would succeed, and it is the policy that keeps the old
  // file.
  chown((dir / "mine/dst").c_str(), 0, 0);

  // Both pairs move the same source. This works because the first move is skipped and leaves src
  // in place for the second, whose destination is writable with mode 0666.
  auto as_user =
      run_copies(co, {{dir / "mine/src", dir / "mine/dst"}, {dir / "mine/src", dir / "mine/open"}},
                 unprivileged());
  ASSERT_EQ(as_user.calls.size(), 2u);
  EXPECT_EQ(as_user.result(0), 0);
  EXPECT_EQ(as_user.calls[0].rename_done, 1);
  EXPECT_EQ(read_file(dir / "mine/dst"), "old");
  EXPECT_EQ(as_user.result(1), 0) << as_user.err;
  EXPECT_EQ(read_file(dir / "mine/open"), "new");
  EXPECT_EQ(as_user.err, "");

  // A symbolic link is replaced however it may be written.
  write_file(dir / "mine/src2", "link replaced");
  testkit::give_to_unprivileged(dir / "mine/src2");
  auto link_run = run_copy(co, dir / "mine/src2", dir / "mine/link", unprivileged());
  EXPECT_EQ(link_run.result(), 0) << link_run.err;
  EXPECT_EQ(read_file(dir / "mine/link"), "link replaced");
}

// Leading blanks are passed over and an answer starting with y is a yes. Anything else, including
// an empty line and the end of the input, is a no. A declined copy is not a failure: its result is
// 0.
TEST(CopyOneEntry, AskPolicyReadsOneAnswerPerQuestion) {
  temp_dir dir;
  copy_settings co = install_settings();
  co.replace_policy = REPLACE_ASK;
  struct case_ {
    std::string input;
    bool replaced;
  };
  const case_ cases[] = {
      {"y\n", true}, {"yes\n", true}, {"   y\n", true},   {"n\n", false},
      {"\n", false}, {"", false},     {"maybe\n", false},
  };
  for (const case_ &c : cases) {
    write_file(dir / "src", "new");
    write_file(dir / "dst", "old");
    auto run = run_copy(co, dir / "src", dir / "dst", with_input(c.input));
    EXPECT_EQ(run.result(), 0);
    // The question goes to standard error. The test looks for its wording inside the output
    // instead of comparing the whole text.
    EXPECT_NE(run.err.find("overwrite " + q(dir / "dst") + "? "), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir / "dst"), c.replaced ? "new" : "old") << c.input;
  }
}

// Both copies belong to one run and read from the same input, so where the first question stops
// reading decides what the second one sees.
TEST(CopyOneEntry, AskPolicyConsumesAWholeLongLine) {
  temp_dir dir;
  copy_settings co = install_settings();
  co.replace_policy = REPLACE_ASK;
  write_file(dir / "src", "new");
  write_file(dir / "one", "old");
  write_file(dir / "two", "old");
  // A 200-character yes, then a no for the second question.
  std::string line = "y" + std::string(199, 'n') + "\n";
  // The first line begins with y, so the 199 letters n after it do not turn the yes into a no, and
  // one is replaced. The second line declines, and two keeps its contents.
  auto run = run_copies(co, {{dir / "src", dir / "one"}, {dir / "src", dir / "two"}},
                        with_input(line + "n\n"));
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(read_file(dir / "one"), "new");
  EXPECT_EQ(read_file(dir / "two"), "old");
}

// After a no, rename_done is 1 although nothing was renamed and the source is still there. For a
// caller the flag means that the source must not be removed; it does not prove that the move took
// place.
TEST(CopyOneEntry, AskPolicyWhenMovingMarksADeclinedMoveDone) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "old");
  copy_settings co = moving();
  co.replace_policy = REPLACE_ASK;
  auto run = run_copy(co, dir / "src", dir / "dst", with_input("n\n"));
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.calls[0].rename_done, 1);
  EXPECT_EQ(read_file(dir / "dst"), "old");
  EXPECT_TRUE(exists(dir / "src"));
}

// Under the usual policy three things together lead to the question: the entry is a move, standard
// input counts as a terminal, and the user may not write the destination. The question also shows
// the mode in the way, as four octal digits.
TEST(CopyOneEntry, UsualPolicyAsksWhenMovingOverAnUnwritableFileFromATerminal) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "mine", 0777);
  write_file(dir / "mine/src", "new");
  write_file(dir / "mine/dst", "old", 0444);
  testkit::give_to_unprivileged(dir / "mine/src");
  copy_settings co = moving();
  // The terminal is a setting and is not looked up at the time of the question, so the test can
  // claim one while it feeds the answer from a string.
  co.stdin_is_terminal = 1;
  run_options options = unprivileged();
  options.input = "n\n";
  auto run = run_copy(co, dir / "mine/src", dir / "mine/dst", options);
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.calls[0].rename_done, 1);
  EXPECT_NE(run.err.find("overwrite " + q(dir / "mine/dst") + ", overriding mode 0444? "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(dir / "mine/dst"), "old");

  // Not from a terminal: no question, the move goes ahead.
  co.stdin_is_terminal = 0;
  // The declined move left src and dst as they were, so the same pair can be used again. Replacing
  // the unwritable dst works because a rename needs write permission on the directory, which is
  // 0777 here.
  auto quiet = run_copy(co, dir / "mine/src", dir / "mine/dst", unprivileged());
  EXPECT_EQ(quiet.result(), 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(read_file(dir / "mine/dst"), "new");
}

// Each run moves the contents left by the run before it into a backup, so the expected texts form
// a chain: old goes to dst~, new to dst.~1~ and newer to dst.~2~, and newest stays in dst.
TEST(CopyOneEntry, BackupsSimpleAndNumberedAreAnnounced) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "old");
  copy_settings co = install_settings();
  co.announce_actions = 1;
  co.backup_type = backup_type::simple;
  auto run = run_copy(co, dir / "src", dir / "dst");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(run.out,
            q(dir / "src") + " -> " + q(dir / "dst") + " (backup: " + q(dir / "dst~") + ")\n");
  EXPECT_EQ(read_file(dir / "dst~"), "old");
  EXPECT_EQ(read_file(dir / "dst"), "new");

  // The simple backup dst~ from the first run is still there but does not count as a numbered one,
  // so numbering starts at 1.
  co.backup_type = backup_type::numbered;
  write_file(dir / "src", "newer");
  auto first = run_copy(co, dir / "src", dir / "dst");
  EXPECT_EQ(first.out,
            q(dir / "src") + " -> " + q(dir / "dst") + " (backup: " + q(dir / "dst.~1~") + ")\n");
  write_file(dir / "src", "newest");
  auto second = run_copy(co, dir / "src", dir / "dst");
  EXPECT_EQ(second.result(), 0);
  EXPECT_EQ(read_file(dir / "dst.~1~"), "new");
  EXPECT_EQ(read_file(dir / "dst.~2~"), "newer");
  EXPECT_EQ(read_file(dir / "dst"), "newest");

  // No destination, no backup, a plain announce line.
  auto fresh = run_copy(co, dir / "src", dir / "fresh");
  EXPECT_EQ(fresh.out, q(dir / "src") + " -> " + q(dir / "fresh") + "\n");
}

// A simple backup of dst would be renamed onto dst~, which is the source itself, and its data
// would be lost before it could be read. The entry must be refused while both files are still
// untouched.
TEST(CopyOneEntry, BackupThatWouldDestroyTheSourceIsRefused) {
  temp_dir dir;
  write_file(dir / "dst", "old");
  write_file(dir / "dst~", "the source");
  testkit::make_symlink("dst~", dir / "link");
  copy_settings co = install_settings();
  co.backup_type = backup_type::simple;
  struct case_ {
    copy_settings co;
    std::string from;
    const char *verb;
  };
  copy_settings mv = moving();
  mv.backup_type = backup_type::simple;
  // The last two rows require the file behind the name to be compared, since neither spelling
  // equals the backup's name as text. Through link, the data to be copied is that of dst~.
  const case_ cases[] = {
      {co, dir / "dst~", "copied"},
      {mv, dir / "dst~", "moved"},
      // The backup name written another way, or reached through a link,
      // is the source all the same.
      {co, dir.path() + "/./dst~", "copied"},
      {co, dir / "link", "copied"},
  };
  for (const case_ &c : cases) {
    auto run = run_copy(c.co, c.from, dir / "dst");
    EXPECT_EQ(run.result(), 1) << c.from;
    // The two blanks after the semicolon belong to the message, and the verb follows the settings:
    // copied for a copy, moved for a move.
    EXPECT_EQ(run.err, "install: backing up " + q(dir / "dst") + " would destroy source;  " +
                           q(c.from) + " not " + c.verb + "\n");
    EXPECT_EQ(read_file(dir / "dst~"), "the source");
    EXPECT_EQ(read_file(dir / "dst"), "old");
  }
}

// The old dst is first renamed to dst~, then writing the new file runs out of space, and the
// failure ending renames dst~ back. Afterwards the destination must look as if the copy had never
// been tried.
TEST(CopyOneEntry, FailedCopyPutsTheBackupBack) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "small");
  // Declared after dir and so destroyed before it, which ends the mount's lifetime while the
  // directory it sits on still exists.
  testkit::scoped_tmpfs fs(dir / "small", "64k");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  write_file(dir / "small/dst", "old contents");
  // 1 << 20 is 1048576 bytes, sixteen times the 65536 that the file system holds, so the write is
  // bound to fail part of the way through.
  write_file(dir / "big", std::string(1 << 20, 'x'));
  copy_settings co = install_settings();
  co.announce_actions = 1;
  co.backup_type = backup_type::simple;
  auto run = run_copy(co, dir / "big", dir / "small/dst");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: writing " + q(dir / "small/dst") + ": No space left on device\n");
  // The copy is announced before its data is written, so its line appears although the copy fails.
  // The unbackup line then tells the user that the old file is back under its name.
  EXPECT_EQ(run.out, q(dir / "big") + " -> " + q(dir / "small/dst") +
                         " (backup: " + q(dir / "small/dst~") + ")\n" + q(dir / "small/dst~") +
                         " -> " + q(dir / "small/dst") + " (unbackup)\n");
  EXPECT_EQ(read_file(dir / "small/dst"), "old contents");
  EXPECT_FALSE(exists(dir / "small/dst~"));
  EXPECT_EQ(read_file(dir / "big").size(), 1u << 20);
}

// Removing or renaming a name needs write permission on its directory, and writing data needs it
// on the file. locked is closed to the user while dst is open with 0666, so removal and backup
// fail but writing over the file works.
TEST(CopyOneEntry, RemovalAndBackupFailuresAsAnOrdinaryUser) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "locked", 0755);  // root's, not writable by the user
  write_file(dir / "locked/dst", "old", 0666);
  write_file(dir / "src", "new", 0644);
  auto removal = run_copy(install_settings(), dir / "src", dir / "locked/dst", unprivileged());
  EXPECT_EQ(removal.result(), 1);
  EXPECT_EQ(removal.err,
            "install: cannot remove " + q(dir / "locked/dst") + ": Permission denied\n");
  copy_settings co = install_settings();
  co.backup_type = backup_type::simple;
  auto backup = run_copy(co, dir / "src", dir / "locked/dst", unprivileged());
  EXPECT_EQ(backup.result(), 1);
  EXPECT_EQ(backup.err,
            "install: cannot backup " + q(dir / "locked/dst") + ": Permission denied\n");
  EXPECT_EQ(read_file(dir / "locked/dst"), "old");
  // Written over in place, the user's right to write the file is enough.
  co = install_settings();
  // With this off, the existing file is opened and rewritten and its directory is left alone. The
  // user does not own the file, so setting its mode afterwards fails with EPERM and the mode stays
  // 0666.
  co.remove_dest_first = 0;
  auto in_place = run_copy(co, dir / "src", dir / "locked/dst", unprivileged());
  // The fixed mode cannot be given to root's file: reported, yet no failure.
  EXPECT_EQ(in_place.result(), 0);
  EXPECT_EQ(in_place.err, "install: preserving permissions for " + q(dir / "locked/dst") +
                              ": Operation not permitted\n");
  EXPECT_EQ(read_file(dir / "locked/dst"), "new");
  EXPECT_EQ(testkit::mode_of(dir / "locked/dst"), 0666u);
}

// install_settings examines the destination through links. to_other leads to an existing file, so
// there is something to remove, and it is the link that goes. dangling leads nowhere, so nothing
// is removed and creating the file follows the link.
TEST(CopyOneEntry, DestinationLinksWithInstallSettings) {
  temp_dir dir;
  write_file(dir / "src", "new");
  write_file(dir / "other", "other data");
  testkit::make_symlink("other", dir / "to_other");
  testkit::make_symlink("nowhere", dir / "dangling");
  auto run = run_copies(install_settings(),
                        {{dir / "src", dir / "to_other"}, {dir / "src", dir / "dangling"}});
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  // The link is removed and replaced; the file it led to is untouched.
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "to_other").st_mode));
  EXPECT_EQ(read_file(dir / "other"), "other data");
  // A dangling link reads as absent, so the file it names is created.
  EXPECT_TRUE(S_ISLNK(testkit::lstat_of(dir / "dangling").st_mode));
  EXPECT_EQ(read_file(dir / "nowhere"), "new");
}

// a and b are two names of one file. The first pair copies the data to x; the second finds that
// the file already has a copy and makes y a hard link to x instead of copying again.
TEST(CopyOneEntry, KeptHardLinksBecomeLinksOfOneCopy) {
  temp_dir dir;
  write_file(dir / "a", "shared", 0640);
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  write_file(dir / "y", "in the way");
  copy_settings co = install_settings();
  co.keep_hard_links = 1;
  // Even with removal before copying turned off, the old y has to go, because link(2) fails on a
  // name that exists.
  co.remove_dest_first = 0;
  co.fixed_mode = 0600;
  co.announce_actions = 1;
  auto run = run_copies(co, {{dir / "a", dir / "x"}, {dir / "b", dir / "y"}});
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  // x and y must share an inode, and it must differ from that of a. Otherwise the destination
  // would be tied to the source, and a later change to one would show in the other.
  EXPECT_EQ(testkit::lstat_of(dir / "x").st_ino, testkit::lstat_of(dir / "y").st_ino);
  EXPECT_NE(testkit::lstat_of(dir / "x").st_ino, testkit::lstat_of(dir / "a").st_ino);
  EXPECT_EQ(read_file(dir / "y"), "shared");
  EXPECT_EQ(run.out, q(dir / "a") + " -> " + q(dir / "x") + "\n" + q(dir / "b") + " -> " +
                         q(dir / "y") + "\n");

  // Without the setting each name gets its own copy.
  co.keep_hard_links = 0;
  auto apart = run_copies(co, {{dir / "a", dir / "p"}, {dir / "b", dir / "r"}});
  EXPECT_EQ(apart.result(1), 0);
  EXPECT_NE(testkit::lstat_of(dir / "p").st_ino, testkit::lstat_of(dir / "r").st_ino);
}

// Linking needs the name locked/y to be free, and the user may not remove it. Its mode 0666 would
// allow writing into it, but the entry does not fall back to a copy: it fails and the old contents
// stay.
TEST(CopyOneEntry, KeptHardLinkOverANameThatCannotBeRemoved) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "mine", 0777);
  testkit::make_dir(dir / "locked", 0755);  // root's, closed to the user
  write_file(dir / "locked/y", "in the way", 0666);
  write_file(dir / "a", "shared");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  copy_settings co = install_settings();
  co.keep_hard_links = 1;
  co.remove_dest_first = 0;
  run_options options = unprivileged();
  auto run = run_copies(co, {{dir / "a", dir / "mine/x"}, {dir / "b", dir / "locked/y"}}, options);
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 1);
  EXPECT_EQ(run.err, "install: cannot remove " + q(dir / "locked/y") + ": Permission denied\n");
  EXPECT_EQ(read_file(dir / "locked/y"), "in the way");
}

// A hard link cannot span two file systems, so link(2) fails with EXDEV. The failure is reported
// and the result is 1; the data is not copied as a substitute.
TEST(CopyOneEntry, KeptHardLinkAcrossFileSystemsFailsAndIsReported) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "other");
  testkit::scoped_tmpfs fs(dir / "other");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  write_file(dir / "a", "shared");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  copy_settings co = install_settings();
  co.keep_hard_links = 1;
  auto run = run_copies(co, {{dir / "a", dir / "x"}, {dir / "b", dir / "other/y"}});
  EXPECT_EQ(run.result(0), 0);
  EXPECT_EQ(run.result(1), 1);
  EXPECT_EQ(run.err, "install: cannot create hard link " + q(dir / "other/y") + " to " +
                         q(dir / "x") + ": Invalid cross-device link\n");
}

// Within one file system a move is a single rename. The directory goes over whole, so d gets one
// announcement and d/inner none, and rename_done 1 tells the caller that no source is left to
// remove.
TEST(CopyOneEntry, MoveByRename) {
  temp_dir dir;
  write_file(dir / "f", "data", 0640);
  testkit::make_dir(dir / "d");
  write_file(dir / "d/inner", "inner");
  copy_settings co = moving();
  co.announce_actions = 1;
  auto run = run_copies(co, {{dir / "f", dir / "g"}, {dir / "d", dir / "e"}});
  EXPECT_EQ(run.result(0), 0);
  EXPECT_EQ(run.result(1), 0);
  EXPECT_EQ(run.calls[0].rename_done, 1);
  EXPECT_EQ(run.calls[1].rename_done, 1);
  EXPECT_EQ(run.out, q(dir / "f") + " -> " + q(dir / "g") + "\n" + q(dir / "d") + " -> " +
                         q(dir / "e") + "\n");
  EXPECT_FALSE(exists(dir / "f"));
  EXPECT_EQ(read_file(dir / "g"), "data");
  EXPECT_EQ(testkit::mode_of(dir / "g"), 0640u);
  EXPECT_EQ(read_file(dir / "e/inner"), "inner");
}

// The result is 0 although nothing was moved. A caller has to look at nested_in_self to notice it,
// and the cleared rename_done confirms that no rename took place.
TEST(CopyOneEntry, MoveIntoItsOwnSubdirectory) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  testkit::make_dir(dir / "d/sub");
  auto run = run_copy(moving(), dir / "d", dir / "d/sub/d");
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(run.calls[0].nested_in_self, 1);
  EXPECT_EQ(run.calls[0].rename_done, 0);
  EXPECT_EQ(run.err, "install: cannot move " + q(dir / "d") + " to a subdirectory of itself, " +
                         q(dir / "d/sub/d") + "\n");
  EXPECT_TRUE(exists(dir / "d/sub"));
}

// Renaming has to take the name out of locked, which the user may not change. The source is
// readable and mine is writable, so a copy would be possible, but a permission failure ends the
// move instead of turning it into one.
TEST(CopyOneEntry, MoveThatCannotRenameIsReported) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "locked", 0755);
  write_file(dir / "locked/f", "data", 0666);
  testkit::make_dir(dir / "mine", 0777);
  auto run = run_copy(moving(), dir / "locked/f", dir / "mine/f", unprivileged());
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: cannot move " + q(dir / "locked/f") + " to " + q(dir / "mine/f") +
                         ": Permission denied\n");
  EXPECT_EQ(read_file(dir / "locked/f"), "data");
  EXPECT_FALSE(exists(dir / "mine/f"));
}

// Gives each test a second file system mounted on dir/other, so that a rename from dir fails with
// EXDEV and the move has to copy. A skip or a failed assertion in SetUp keeps the test body from
// running.
class AcrossFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
    testkit::make_dir(dir / "other");
    fs = std::make_unique<testkit::scoped_tmpfs>(dir / "other");
    ASSERT_TRUE(fs->mounted()) << fs->error();
  }
  temp_dir dir;
  // Held by pointer because the mount can be made only after SetUp has created the directory.
  // Members are destroyed in reverse order, so it must stay declared after dir.
  std::unique_ptr<testkit::scoped_tmpfs> fs;
};

// A move between file systems first removes the old target, then copies with the modes and links
// kept. It leaves the source in place and rename_done at 0, which tells the caller that removing
// the source is still to be done.
TEST_F(AcrossFileSystems, MoveCopiesAndLeavesTheSourceToTheCaller) {
  write_file(dir / "f", "data", 0640);
  write_file(dir / "other/f", "old");
  testkit::make_dir(dir / "d", 0750);
  write_file(dir / "d/inner", "inner");
  testkit::make_symlink("inner", dir / "d/link");
  copy_settings co = moving();
  co.announce_actions = 1;
  auto run = run_copies(co, {{dir / "f", dir / "other/f"}, {dir / "d", dir / "other/d"}});
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(run.calls[0].rename_done, 0);
  EXPECT_EQ(read_file(dir / "other/f"), "data");
  EXPECT_EQ(testkit::mode_of(dir / "other/f"), 0640u);
  EXPECT_EQ(read_file(dir / "f"), "data");
  EXPECT_EQ(read_file(dir / "other/d/inner"), "inner");
  EXPECT_TRUE(S_ISLNK(testkit::lstat_of(dir / "other/d/link").st_mode));
  EXPECT_EQ(testkit::mode_of(dir / "other/d"), 0750u);
  EXPECT_TRUE(exists(dir / "d/inner"));
  // The entries of the directory come in the order the directory lists them.
  const std::string head = q(dir / "f") + " -> " + q(dir / "other/f") + "\n" + q(dir / "d") +
                           " -> " + q(dir / "other/d") + "\n";
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_NE(run.out.find(q(dir / "d/inner") + " -> " + q(dir / "other/d/inner") + "\n"),
            std::string::npos);
  EXPECT_NE(run.out.find(q(dir / "d/link") + " -> " + q(dir / "other/d/link") + "\n"),
            std::string::npos);
  // One line each for f, d, d/inner and d/link. Unlike a rename, a move done by copying announces
  // what is inside the directory.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4);
}

TEST_F(AcrossFileSystems, TargetThatCannotBeRemovedAsSuperuser) {
  write_file(dir / "f", "data");
  write_file(dir / "other/f", "old");
  // Root is not held back by file modes, so a read-only mount is what makes the removal fail. With
  // MS_REMOUNT the source and type arguments are ignored and may be null.
  ASSERT_EQ(mount(nullptr, (dir / "other").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  copy_settings co = moving();
  co.replace_policy = REPLACE_USUAL;
  auto run = run_copy(co, dir / "f", dir / "other/f");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: inter-device move failed: " + q(dir / "f") + " to " +
                         q(dir / "other/f") + "; unable to remove target: Read-only file system\n");
  EXPECT_EQ(read_file(dir / "f"), "data");
  EXPECT_EQ(read_file(dir / "other/f"), "old");
}

// The same failure for a user without root's rights, caused by the directory's mode instead of the
// mount. The target itself is writable, yet the move does not write into it: failing to remove it
// ends the entry, with both files unchanged.
TEST_F(AcrossFileSystems, TargetThatCannotBeRemovedAsOrdinaryUser) {
  testkit::make_dir(dir / "mine", 0777);
  write_file(dir / "mine/f", "data");
  testkit::give_to_unprivileged(dir / "mine/f");
  testkit::make_dir(dir / "other/locked", 0755);
  write_file(dir / "other/locked/f", "old", 0666);
  auto run = run_copy(moving(), dir / "mine/f", dir / "other/locked/f", unprivileged());
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: inter-device move failed: " + q(dir / "mine/f") + " to " +
                         q(dir / "other/locked/f") +
                         "; unable to remove target: Permission denied\n");
  EXPECT_EQ(read_file(dir / "mine/f"), "data");
  EXPECT_EQ(read_file(dir / "other/locked/f"), "old");
}

// The move turns into a copy after the old target has been renamed to f.~1~. The 2 MiB source
// cannot fit into 64k, so the copy fails, the backup takes its old name again and the source stays
// complete.
TEST_F(AcrossFileSystems, FailedMoveCopyPutsTheBackupBack) {
  write_file(dir / "f", std::string(2 << 20, 'x'));
  testkit::make_dir(dir / "small");
  // A further mount with a size limit is needed, because the fixture's own is made without one. As
  // a local it is destroyed before the fixture's members.
  testkit::scoped_tmpfs small(dir / "small", "64k");
  ASSERT_TRUE(small.mounted()) << small.error();
  write_file(dir / "small/f", "old");
  copy_settings co = moving();
  co.backup_type = backup_type::numbered;
  auto run = run_copy(co, dir / "f", dir / "small/f");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(read_file(dir / "small/f"), "old");
  EXPECT_FALSE(exists(dir / "small/f.~1~"));
  EXPECT_EQ(read_file(dir / "f").size(), 2u << 20);
}

}  // namespace
