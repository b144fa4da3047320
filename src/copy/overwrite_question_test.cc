#include "copy/overwrite_question.h"

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"

namespace {

using copy_testing::run_in_child;

// Reads `count` answers in a child whose standard input is `input_fd`, in
// the POSIX locale; bit i of the result is answer i.
int answers_from(int input_fd, int count) {
  auto outcome = run_in_child(
      [count] {
        std::setlocale(LC_ALL, "C");
        int bits = 0;
        for (int i = 0; i < count; ++i)
          if (read_yes_answer()) bits |= 1 << i;
        return bits;
      },
      {.stdin_fd = input_fd});
  return outcome.status;
}

int answers_through_pipe(const std::string &input, int count) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Small inputs fit in the pipe, so the writer never waits for the reader.
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  close(fds[1]);
  int bits = answers_from(fds[0], count);
  close(fds[0]);
  return bits;
}

struct answer_case {
  const char *what;
  std::string input;
  int count;     // answers read
  int expected;  // bit i: answer i is yes
};

// Were the rest of a long line left unread, the next answer would begin
// with its letters.
const std::string long_no = std::string(200, 'n') + "\n";
const std::string long_yes = std::string(200, 'y') + "\n";

const std::vector<answer_case> answer_cases = {
    {"blanks then y", "   y\n", 1, 1},
    {"tabs then Y, no newline", "\t\tY", 1, 1},
    {"a whole word", "yes\n", 1, 1},
    {"n", "n\n", 1, 0},
    {"N", "N\n", 1, 0},
    {"empty line", "\n", 1, 0},
    {"blanks only", "   \n", 1, 0},
    {"end of input", "", 1, 0},
    {"something else", "x\n", 1, 0},
    {"one answer per line", "y\nn\ny\n", 3, 0b101},
    {"an empty line is an answer of its own", "\ny\n", 2, 0b10},
    {"200 characters, then an answer", long_no + "y\n", 2, 0b10},
    {"200 characters, then a refusal", long_yes + "n\n", 2, 0b01},
    {"end of input after an answer", "y\n", 2, 0b01},
};

TEST(ReadYesAnswer, ThroughAPipe) {
  for (const auto &c : answer_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answers_through_pipe(c.input, c.count), c.expected);
  }
}

TEST(ReadYesAnswer, ThroughATerminal) {
  for (const auto &c : answer_cases) {
    SCOPED_TRACE(c.what);
    testkit::pseudo_terminal pty;
    ASSERT_TRUE(pty.ok());
    // A terminal in line mode gives end of input for the end-of-file
    // character at the start of a line.
    std::string typed = c.input;
    if (!typed.empty() && typed.back() != '\n') typed += '\n';
    typed += '\x04';
    ASSERT_EQ(write(pty.controller(), typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(answers_from(pty.terminal(), c.count), c.expected);
  }
}

struct question_case {
  const char *what;
  mode_t mode;
  bool users_own_file;
  bool unprivileged;
  const char *expected;  // %s: the quoted name
};

TEST(AskOverwrite, QuestionDependsOnWhetherTheProcessMayWrite) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to set up another user's files";
  const std::vector<question_case> cases = {
      {"root may write a read-only file", 0444, false, false, "install: overwrite %s? "},
      {"root may write a file without bits", 0, false, false, "install: overwrite %s? "},
      {"a user may write their own file", 0644, true, true, "install: overwrite %s? "},
      {"a user may not write root's file", 0644, false, true,
       "install: overwrite %s, overriding mode 0644? "},
      {"mode padded to four digits", 0, false, true,
       "install: overwrite %s, overriding mode 0000? "},
      {"set-ID and sticky bits shown", 07555, false, true,
       "install: overwrite %s, overriding mode 7555? "},
      {"own read-only file", 0444, true, true, "install: overwrite %s, overriding mode 0444? "},
  };
  testkit::temp_dir dir;
  const std::string file = dir / "target";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file.c_str());
    testkit::write_file(file, "old", 0600);
    if (c.users_own_file) testkit::give_to_unprivileged(file);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    struct stat st = testkit::stat_of(file);
    auto outcome = run_in_child(
        [&] {
          std::setlocale(LC_ALL, "C");
          ask_overwrite(file.c_str(), &st);
          return 0;
        },
        {.unprivileged = c.unprivileged, .program_name = "install"});
    std::string expected = c.expected;
    expected.replace(expected.find("%s"), 2, testkit::q(file));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, expected);
  }
}

TEST(AskOverwrite, ModeComesFromTheStatusGiven) {
  // The caller's status is shown, not a fresh look at the file; the file
  // type bits are not part of it.
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to another user";
  testkit::temp_dir dir;
  const std::string file = dir / "target";
  testkit::write_file(file, "old", 0644);
  struct stat st = testkit::stat_of(file);
  st.st_mode = S_IFREG | 02751;
  auto outcome = run_in_child(
      [&] {
        ask_overwrite(file.c_str(), &st);
        return 0;
      },
      {.unprivileged = true, .program_name = "cp-like"});
  EXPECT_EQ(outcome.err, "cp-like: overwrite `" + file + "', overriding mode 2751? ");
}

// The overwrite question in German: the question comes from the catalogue,
// the answer is judged by the locale's own yes and no expressions, so "j"
// and "ja" say yes and "n" and "nein" say no.

using engine_test::child_options;
using engine_test::in_child;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

const char german[] = "de_DE.UTF-8";

const testkit::compiled_locales &locales() {
  static const testkit::compiled_locales compiled({german});
  return compiled;
}

// The build's catalogues where a child run as the unprivileged user can
// read them too; made by the test process before its children.
const std::string &catalogues() {
  static const std::string directory = testkit::reachable_catalogue_directory();
  return directory;
}

// Why the German catalogue or locale cannot be used here, or "".
std::string unavailable() {
  if (!locales().ok()) return locales().why();
  if (testkit::compiled_catalogue("de").empty()) return "the build made no German catalogue";
  catalogues();  // copied now, before any child looks for it
  return "";
}

// In the child: the German locale from our directory and the build's
// catalogues, bound as the programs bind theirs at start.  False when the locale
// cannot be selected.
bool speak_german() {
  setenv("LOCPATH", locales().path().c_str(), 1);
  unsetenv("LANGUAGE");
  if (std::setlocale(LC_ALL, german) == nullptr) return false;
  bindtextdomain("brindle", catalogues().c_str());
  textdomain("brindle");
  return true;
}

struct german_answer_case {
  std::string typed;
  bool yes_in_german;
  bool yes_in_posix;
};

TEST(QuestionInGerman, AnswersAreJudgedByTheLocale) {
  if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<german_answer_case> cases = {
      {"j\n", true, false},     {"ja\n", true, false}, {"  Ja\n", true, false},
      {"J", true, false},       {"n\n", false, false}, {"nein\n", false, false},
      {"Nein\n", false, false}, {"y\n", true, true},   {"x\n", false, false},
      {"\n", false, false},     {"", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("answer " + c.typed);
    for (bool in_german : {true, false}) {
      child_options options;
      options.input = c.typed;
      auto outcome = in_child(
          [in_german]() -> std::string {
            if (in_german ? !speak_german() : std::setlocale(LC_ALL, "C") == nullptr)
              return "no locale";
            return read_yes_answer() ? "yes" : "no";
          },
          options);
      bool expected = in_german ? c.yes_in_german : c.yes_in_posix;
      EXPECT_EQ(outcome.report, expected ? "yes" : "no") << (in_german ? german : "C");
    }
  }
}

TEST(QuestionInGerman, QuestionsAreGerman) {
  if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  const std::string file = dir / "ziel";
  write_file(file, "alt", 0444);
  struct stat st = testkit::stat_of(file);
  struct question_case {
    bool unprivileged;
    std::string expected;
  };
  const question_case cases[] = {
      {false, "install: „" + file + "“ überschreiben? "},
      {true, "install: „" + file + "“ trotz Modus 0444 überschreiben? "},
  };
  for (const auto &c : cases) {
    child_options options;
    options.unprivileged = c.unprivileged;
    auto outcome = in_child(
        [&]() -> std::string {
          if (!speak_german()) return "no locale";
          ask_overwrite(file.c_str(), &st);
          return "asked";
        },
        options);
    EXPECT_EQ(outcome.report, "asked");
    EXPECT_EQ(outcome.err, c.expected);
  }
}

TEST(QuestionInGerman, CopyReplacesOnlyAfterAGermanYes) {
  if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  temp_dir dir;
  copy_settings co = engine_test::install_settings();
  co.replace_policy = REPLACE_ASK;
  struct copy_case {
    std::string typed;
    bool replaced;
  };
  const copy_case cases[] = {{"ja\n", true}, {"j\n", true}, {"nein\n", false}, {"n\n", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("answer " + c.typed);
    write_file(dir / "quelle", "neu");
    write_file(dir / "ziel", "alt");
    child_options options;
    options.input = c.typed;
    auto outcome = in_child(
        [&]() -> std::string {
          if (!speak_german()) return "no locale";
          open_copy_table();
          int nested = 0;
          int result =
              copy((dir / "quelle").c_str(), (dir / "ziel").c_str(), 0, &co, &nested, nullptr);
          return std::to_string(result);
        },
        options);
    EXPECT_EQ(outcome.report, "0") << outcome.err;
    EXPECT_EQ(outcome.err, "install: „" + (dir / "ziel") + "“ überschreiben? ");
    EXPECT_EQ(read_file(dir / "ziel"), c.replaced ? "neu" : "alt");
  }
}

}  // namespace
