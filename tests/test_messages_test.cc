// Every diagnostic of test is looked up in the message catalogue of the
// text domain "brindle" before it is printed: checked with a real catalogue
// built by msgfmt, in the build's catalogue directory.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::outcome_case;

// A language name no real catalogue uses.
constexpr const char language[] = "tq";

// The cases further down repeat the upper-case texts as literals, so a pair changed here has to be
// changed there too. A "%s" must stand in both halves, since the program fills it in after the
// lookup.
struct translation {
  const char *original;
  const char *translated;
};

// Each message in upper case, so that a text printed without the catalogue
// shows.
constexpr translation translations[] = {
    {"argument expected", "ARGUMENT EXPECTED"},
    {"%s: unary operator expected", "%s: UNARY OPERATOR EXPECTED"},
    {"%s: binary operator expected", "%s: BINARY OPERATOR EXPECTED"},
    {"')' expected", "')' EXPECTED"},
    {"')' expected, found %s", "')' EXPECTED, FOUND %s"},
    {"too many arguments", "TOO MANY ARGUMENTS"},
    {"%s: integer expression expected", "%s: INTEGER EXPRESSION EXPECTED"},
    {"before -eq", "BEFORE -eq"},
    {"after -eq", "AFTER -eq"},
    {"before -ne", "BEFORE -ne"},
    {"after -ne", "AFTER -ne"},
    {"before -lt", "BEFORE -lt"},
    {"after -lt", "AFTER -lt"},
    {"before -le", "BEFORE -le"},
    {"after -le", "AFTER -le"},
    {"before -gt", "BEFORE -gt"},
    {"after -gt", "AFTER -gt"},
    {"before -ge", "BEFORE -ge"},
    {"after -ge", "AFTER -ge"},
    {"after -t", "AFTER -t"},
    {"-ef does not accept -l", "-ef DOES NOT ACCEPT -l"},
    {"-nt does not accept -l", "-nt DOES NOT ACCEPT -l"},
    {"-ot does not accept -l", "-ot DOES NOT ACCEPT -l"},
};

// Writes text as a quoted string of a .po file, with a backslash put before each quotation mark
// and backslash: a"b becomes "a\"b". Other characters are copied as they are, so a text with a
// line break would need more than this.
std::string po_string(const char *text) {
  std::string quoted = "\"";
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') quoted += '\\';
    quoted += *p;
  }
  return quoted + "\"";
}

// SetUp leaves the finished catalogue in the build tree, where the program under test looks it up;
// only the .po source lives in the scratch directory.
class TestMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string directory = testkit::catalogue_directory();
    std::string build = BRINDLE_BUILD_DIR;
    // The slash is part of the comparison, so with the build in /w/b a directory /w/b2/locale does
    // not count as inside it.
    if (directory.compare(0, build.size() + 1, build + "/") != 0)
      GTEST_SKIP() << "the catalogue directory " << directory
                   << " is outside the build tree, and this test writes a catalogue of its own"
                      " there";
    // gettext looks for a catalogue at directory/language/LC_MESSAGES/domain.mo, so the path must
    // have exactly this shape.
    std::string messages = directory + "/" + language + "/LC_MESSAGES";
    ASSERT_EQ(std::system(("mkdir -p '" + messages + "'").c_str()), 0);

    std::string po = scratch / "brindle.po";
    {
      // The inner block closes the stream, so that the whole text is on disk before msgfmt reads
      // it.
      std::ofstream out(po);
      // The entry with the empty msgid is the header of the catalogue; its charset tells gettext
      // how the translations are encoded.
      out << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
      for (const auto &t : translations)
        out << "msgid " << po_string(t.original) << "\nmsgstr " << po_string(t.translated)
            << "\n\n";
    }
    // Built beside the final name and renamed into place, so that a run in
    // parallel never sees half a catalogue.
    std::string built = messages + "/brindle.mo." + std::to_string(getpid());
    int status = std::system(("msgfmt -o '" + built + "' '" + po + "'").c_str());
    // The shell returns 127 for a command it cannot find, which skips the test; another nonzero
    // status means that msgfmt rejected the input, and fails it below.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
      GTEST_SKIP() << "msgfmt is not installed";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(std::rename(built.c_str(), (messages + "/brindle.mo").c_str()), 0);
  }

  testkit::temp_dir scratch;
};

TEST_F(TestMessages, EveryDiagnosticIsTranslated) {
  testkit::run_spec spec;
  // The locale is C.UTF-8 and not plain C, because gettext ignores LANGUAGE in the C locale.
  spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8",
              std::string("LANGUAGE=") + language};
  // A diagnostic may need two lookups: "AFTER -t" is one entry, put into the "%s" of another, and
  // both must come out in upper case.
  std::vector<outcome_case> cases = {
      {{"x", "y"}, 2, "test: ARGUMENT EXPECTED\n"},
      {{"-q", "x"}, 2, "test: -q: UNARY OPERATOR EXPECTED\n"},
      {{"x", "y", "z"}, 2, "test: y: BINARY OPERATOR EXPECTED\n"},
      {{"x", "-a", "(", "y"}, 2, "test: ')' EXPECTED\n"},
      {{"(", "a", "b", "c", "d", "e", ")"}, 2, "test: ')' EXPECTED, FOUND b\n"},
      {{"a", "=", "b", "c"}, 2, "test: TOO MANY ARGUMENTS\n"},
      {{"-t", "x"}, 2, "test: AFTER -t: INTEGER EXPRESSION EXPECTED\n"},
      {{"a", "-ef", "-l", "b"}, 2, "test: -ef DOES NOT ACCEPT -l\n"},
      {{"a", "-nt", "-l", "b"}, 2, "test: -nt DOES NOT ACCEPT -l\n"},
      {{"a", "-ot", "-l", "b"}, 2, "test: -ot DOES NOT ACCEPT -l\n"},
  };
  // Six operators with a bad operand on either side give twelve cases, one for each "before" and
  // "after" entry of the integer comparisons.
  for (const char *op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
    cases.push_back(
        {{"x", op, "1"}, 2, std::string("test: BEFORE ") + op + ": INTEGER EXPRESSION EXPECTED\n"});
    cases.push_back(
        {{"1", op, "x"}, 2, std::string("test: AFTER ") + op + ": INTEGER EXPRESSION EXPECTED\n"});
  }
  test_cases::expect_outcomes(cases, spec);
}

}  // namespace
