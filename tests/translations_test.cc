// The shipped catalogues at work: the programs run in real German and
// English locales (compiled by the test) and must print the translated
// messages, quote names with the catalogue's quotation marks, and keep the
// layout of the help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/locale_fixture.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::outcome_case;

// One locale per test process: compiling one takes a second or two.
const testkit::compiled_locales &locale_named(const std::string &name) {
  if (name == "de_DE.UTF-8") {
    static const testkit::compiled_locales german({name});
    return german;
  }
  static const testkit::compiled_locales english({"en_US.UTF-8"});
  return english;
}

// Points the run at `locale` and the catalogue of `language`; returns why
// that is impossible here, or "".  LANGUAGE is set only when it names
// another catalogue than the locale's own language.
std::string select_locale(testkit::run_spec &spec, const std::string &locale,
                          const std::string &language) {
  const testkit::compiled_locales &compiled = locale_named(locale);
  if (!compiled.ok()) return compiled.why();
  if (testkit::built_catalogue(language).empty())
    return "no " + language + " catalogue in the catalogue directory";
  spec.env = compiled.environment(
      locale, locale.compare(0, language.size(), language) == 0 ? "" : language);
  return "";
}

TEST(GermanTest, EveryDiagnosticIsGerman) {
  testkit::run_spec spec;
  if (auto why = select_locale(spec, "de_DE.UTF-8", "de"); !why.empty()) GTEST_SKIP() << why;
  std::vector<outcome_case> cases = {
      {{"x", "y"}, 2, "test: Argument erwartet\n"},
      {{"x", "-a", "-e"}, 2, "test: Argument erwartet\n"},
      {{"-q", "x"}, 2, "test: -q: einstelliger Operator erwartet\n"},
      {{"x", "y", "z"}, 2, "test: y: zweistelliger Operator erwartet\n"},
      {{"x", "-a", "(", "y"}, 2, "test: „)“ erwartet\n"},
      {{"(", "a", "b", "c", "d", "e", ")"}, 2, "test: „)“ erwartet, b gefunden\n"},
      {{"a", "=", "b", "c"}, 2, "test: zu viele Argumente\n"},
      {{"-t", "x"}, 2, "test: nach -t: ganzzahliger Ausdruck erwartet\n"},
      {{"a", "-ef", "-l", "b"}, 2, "test: -ef akzeptiert kein -l\n"},
      {{"a", "-nt", "-l", "b"}, 2, "test: -nt akzeptiert kein -l\n"},
      {{"a", "-ot", "-l", "b"}, 2, "test: -ot akzeptiert kein -l\n"},
      // Answers are untouched by the language.
      {{"abc", "=", "abc"}, 0, ""},
      {{"-l", "äöü", "-eq", "6"}, 0, ""},
  };
  for (const char *op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
    cases.push_back(
        {{"x", op, "1"}, 2, std::string("test: vor ") + op + ": ganzzahliger Ausdruck erwartet\n"});
    cases.push_back({{"1", op, "x"},
                     2,
                     std::string("test: nach ") + op + ": ganzzahliger Ausdruck erwartet\n"});
  }
  test_cases::expect_outcomes(cases, spec);
}

TEST(EnglishQuotesTest, MessagesWithoutQuotedNamesStayAsTheyAre) {
  // test inserts its tokens unquoted, so the typographic catalogue changes
  // none of its messages, not even the apostrophes around ")".
  testkit::run_spec spec;
  if (auto why = select_locale(spec, "en_US.UTF-8", "en@quot"); !why.empty()) GTEST_SKIP() << why;
  test_cases::expect_outcomes(
      {
          {{"x", "-a", "(", "y"}, 2, "test: ')' expected\n"},
          {{"(", "a", "b", "c", "d", "e", ")"}, 2, "test: ')' expected, found b\n"},
          {{"x", "-eq", "1"}, 2, "test: before -eq: integer expression expected\n"},
      },
      spec);
}

}  // namespace
