/*
 * Checks matching by direct calls, and the diagnostics by running them in a child process whose
 * exit status and standard error are compared with the expected ones. Most matching and listing
 * cases share one table of backup words, in which neighbouring words are synonyms. A body that has
 * a result to check inside the child turns it into an exit status, since the parent sees just that
 * status and the output. The failure actions come in two sorts, one that exits and one that
 * returns, to cover both ways out of match_keyword_or_die.
 */
#include "support/keyword.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/in_child.h"

namespace {

// The backup control words and their kinds.
const char *const backup_words[] = {"none", "off",      "simple", "never", "existing",
                                    "nil",  "numbered", "t",      nullptr};
// Parallel to backup_words, one value per word and none for the closing null; both arrays must
// change together.
const int backup_kinds[] = {0, 0, 1, 1, 2, 2, 3, 3};

const char backup_listing[] =
    "Valid arguments are:\n"
    "  - `none', `off'\n"
    "  - `simple', `never'\n"
    "  - `existing', `nil'\n"
    "  - `numbered', `t'\n";

using testkit::child_result;

// Runs `body` in a child process as the program "install" in the POSIX
// locale, and collects what it writes.
child_result run_in_child(const std::function<void()> &body) {
  return testkit::run_in_child([&] {
    // In this locale gettext hands back its keys, so the expected texts can be spelled out with `
    // and ' as the quote marks.
    std::setlocale(LC_ALL, "C");
    body();
    return 0;
  });
}

TEST(MatchKeyword, BackupWords) {
  struct match_case {
    const char *argument;
    std::ptrdiff_t expected;
  };
  // The expected numbers are indices, not kinds: "nu" gives 6 although its kind is 3. "nonee"
  // fails because five bytes are compared and the fifth meets the end of "none".
  const std::vector<match_case> cases = {
      // none, never, nil and numbered are four kinds.
      {"n", -2},
      {"nu", 6},
      {"num", 6},
      {"numbered", 6},
      {"s", 2},
      {"t", 7},
      {"ex", 4},
      {"e", 4},
      {"o", 1},
      {"ni", 5},
      {"ne", 3},
      {"no", 0},
      {"nil", 5},
      // The empty argument abbreviates every word.
      {"", -2},
      {"x", -1},
      // Longer than every word, in another case, with a blank.
      {"nonex", -1},
      {"nonee", -1},
      {"NONE", -1},
      {"simple ", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(match_keyword(c.argument, backup_words, backup_kinds, sizeof backup_kinds[0]),
              c.expected);
  }
}

TEST(MatchKeyword, SynonymsAndExactMatches) {
  // An abbreviation shared only by synonyms is no ambiguity.
  const char *const colours[] = {"colour", "color", "columns", nullptr};
  const int colour_values[] = {1, 1, 2};
  // Indices 0 and 1 both match and both hold 1, so the first of them is returned.
  EXPECT_EQ(match_keyword("colo", colours, colour_values, sizeof(int)), 0);
  // One letter less also lets in "columns", whose value 2 differs from the 1 of "colour".
  EXPECT_EQ(match_keyword("col", colours, colour_values, sizeof(int)), -2);
  EXPECT_EQ(match_keyword("colu", colours, colour_values, sizeof(int)), 2);

  // Without values, any two abbreviation matches are ambiguous.
  EXPECT_EQ(match_keyword("colo", colours, nullptr, 0), -2);
  EXPECT_EQ(match_keyword("colum", colours, nullptr, 0), 2);

  // An exact match wins wherever it stands, even after an ambiguity.
  const char *const words[] = {"simplest", "simpler", "simple", nullptr};
  const int word_values[] = {1, 2, 3};
  // "simple" is a prefix of both earlier words, with values 1 and 2, so the scan is already
  // ambiguous when it reaches the exact match at index 2.
  EXPECT_EQ(match_keyword("simple", words, word_values, sizeof(int)), 2);
  EXPECT_EQ(match_keyword("simple", words, nullptr, 0), 2);
  EXPECT_EQ(match_keyword("simp", words, word_values, sizeof(int)), -2);

  // Values are compared over all their bytes.
  struct wide_value {
    int a, b;
  };
  const char *const pair_words[] = {"first", "fir", nullptr};
  const wide_value same[] = {{1, 2}, {1, 2}};
  // The values differ only in the second int, so a comparison that stopped after the first would
  // wrongly give 0.
  const wide_value differ[] = {{1, 2}, {1, 3}};
  EXPECT_EQ(match_keyword("fi", pair_words, same, sizeof(wide_value)), 0);
  EXPECT_EQ(match_keyword("fi", pair_words, differ, sizeof(wide_value)), -2);

  const char *const empty[] = {nullptr};
  EXPECT_EQ(match_keyword("", empty, nullptr, 0), -1);
  EXPECT_EQ(match_keyword("anything", empty, nullptr, 0), -1);
  const char *const one[] = {"only", nullptr};
  // With a single word in the table the empty argument has no rival, so it is a valid
  // abbreviation.
  EXPECT_EQ(match_keyword("", one, nullptr, 0), 0);
}

TEST(ListValidKeywords, SynonymsShareTheLineOfTheirFirstWord) {
  child_result r =
      run_in_child([] { list_valid_keywords(backup_words, backup_kinds, sizeof backup_kinds[0]); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, backup_listing);

  // Only synonyms that directly follow their first word join its line.
  const char *const scattered[] = {"a", "b", "c", "d", nullptr};
  const int scattered_values[] = {1, 2, 1, 2};
  // Each word is compared with the first word of the current line: "c" holds 1 and meets the 2 of
  // "b", so it starts a new line although "a" had the same value.
  r = run_in_child([&] { list_valid_keywords(scattered, scattered_values, sizeof(int)); });
  EXPECT_EQ(r.err, "Valid arguments are:\n  - `a'\n  - `b'\n  - `c'\n  - `d'\n");

  const char *const empty[] = {nullptr};
  r = run_in_child([&] { list_valid_keywords(empty, nullptr, 0); });
  // The heading is written without a newline; the one after the loop ends it even when the table
  // is empty.
  EXPECT_EQ(r.err, "Valid arguments are:\n");
}

TEST(ReportBadKeyword, QuotesArgumentAndContext) {
  struct report_case {
    const char *context;
    const char *argument;
    std::ptrdiff_t problem;
    const char *expected;
  };
  // The problem code is passed in directly, so no table is involved. A closing mark inside a text
  // gets a backslash, as in a\'b, and percent signs come out unchanged because the argument is
  // data for the format, not the format itself.
  const std::vector<report_case> cases = {
      {"backup type", "x", -1, "install: invalid argument `x' for `backup type'\n"},
      {"backup type", "n", -2, "install: ambiguous argument `n' for `backup type'\n"},
      {"--backup", "", -2, "install: ambiguous argument `' for `--backup'\n"},
      // Hostile bytes reach the terminal only in escaped form.
      {"VERSION_CONTROL", "it's\n\x1b[2J", -1,
       "install: invalid argument `it\\'s\\n\\033[2J' for `VERSION_CONTROL'\n"},
      {"a'b", "%s%n", -1, "install: invalid argument `%s%n' for `a\\'b'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    child_result r = run_in_child([&] { report_bad_keyword(c.context, c.argument, c.problem); });
    // The diagnostic is issued with exit status 0, which makes error() return, so the body ends
    // normally.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.expected);
  }
}

// What the failure action of the program does: a usage hint, then status 1.
void usage_hint_and_exit() {
  std::fputs("Try 'install --help' for more information.\n", stderr);
  std::exit(1);
}

// Must be read in the same child that ran the action, because the parent's copy does not change.
int returning_action_calls = 0;
void returning_action() {
  ++returning_action_calls;
}

TEST(MatchKeywordOrDie, GoodArgumentsGiveTheirIndex) {
  child_result r = run_in_child([] {
    std::ptrdiff_t index = match_keyword_or_die("backup type", "nu", backup_words, backup_kinds,
                                                sizeof(int), usage_hint_and_exit);
    // Status 2 marks a wrong index, apart from the 1 that usage_hint_and_exit would give.
    std::exit(index == 6 ? 0 : 2);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(MatchKeywordOrDie, BadArgumentsEndWithTheFailureAction) {
  struct die_case {
    const char *argument;
    const char *diagnostic;
  };
  const std::vector<die_case> cases = {
      {"n", "install: ambiguous argument `n' for `backup type'\n"},
      {"bogus", "install: invalid argument `bogus' for `backup type'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    child_result r = run_in_child([&] {
      match_keyword_or_die("backup type", c.argument, backup_words, backup_kinds, sizeof(int),
                           usage_hint_and_exit);
      std::exit(3);  // not reached
    });
    // Status 1 can come only from the failure action; 3 would show that the call had returned.
    EXPECT_EQ(r.status, 1);
    // The exact text also fixes the order: diagnostic, listing, then the hint of the action.
    EXPECT_EQ(r.err, std::string(c.diagnostic) + backup_listing +
                         "Try 'install --help' for more information.\n");
  }
}

TEST(MatchKeywordOrDie, ReturnsMinusOneWhenTheActionReturns) {
  child_result r = run_in_child([] {
    std::ptrdiff_t index = match_keyword_or_die("backup type", "zz", backup_words, backup_kinds,
                                                sizeof(int), returning_action);
    // The counter proves that the action ran exactly once before -1 came back.
    std::exit(index == -1 && returning_action_calls == 1 ? 0 : 2);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            std::string("install: invalid argument `zz' for `backup type'\n") + backup_listing);

  // Without any action the diagnostics still come and -1 is returned.
  r = run_in_child([] {
    std::ptrdiff_t index =
        match_keyword_or_die("backup type", "zz", backup_words, backup_kinds, sizeof(int), nullptr);
    std::exit(index == -1 ? 0 : 2);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            std::string("install: invalid argument `zz' for `backup type'\n") + backup_listing);
}

TEST(KeywordFailureAction, StartsUnsetAndIsHandedOn) {
  EXPECT_EQ(keyword_failure_action, nullptr);
  child_result r = run_in_child([] {
    // Set inside the child, so the parent's pointer stays null for other tests.
    // match_keyword_or_die does not read this variable itself; the caller has to pass it on.
    keyword_failure_action = usage_hint_and_exit;
    match_keyword_or_die("backup type", "q", backup_words, backup_kinds, sizeof(int),
                         keyword_failure_action);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Try 'install --help'"), std::string::npos);
}

}  // namespace
