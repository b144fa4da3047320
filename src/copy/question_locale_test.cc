// The overwrite question in German: the question comes from the catalogue,
// the answer is judged by the locale's own yes and no expressions, so "j"
// and "ja" say yes and "n" and "nein" say no.
#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "copy/engine_test.h"
#include "copy/overwrite_question.h"
#include "tests/fixtures.h"
#include "tests/locale_fixture.h"

namespace {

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

struct answer_case {
  std::string typed;
  bool yes_in_german;
  bool yes_in_posix;
};

TEST(QuestionInGerman, AnswersAreJudgedByTheLocale) {
  if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<answer_case> cases = {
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
  if (!testkit::running_as_root()) GTEST_SKIP() << engine_test::needs_root;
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
