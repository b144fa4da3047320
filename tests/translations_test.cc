// The shipped catalogues at work: the programs run in real German and
// English locales (compiled by the test) and must print the translated
// messages, quote names with the catalogue's quotation marks (German „…“,
// en@quot ‘…’), and keep the layout of the help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::outcome_case;

// One locale per test process: compiling one takes a second or two.
const testkit::compiled_locales &locale_named(const std::string &name) {
  // Each static is built on the first call that reaches it and kept until the process ends, so the
  // returned reference stays valid and later tests reuse the locale. A name other than the German
  // one gets the English locale.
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
  // The locale is checked before the catalogue, and the environment is filled in only when both
  // are there; on failure spec is left as it came.
  const testkit::compiled_locales &compiled = locale_named(locale);
  if (!compiled.ok()) return compiled.why();
  if (auto why = testkit::catalogue_unavailable(language); !why.empty()) return why;
  // The start of the locale is compared with the language: "de_DE.UTF-8" begins with "de", so ""
  // is passed, while "en_US.UTF-8" does not begin with "en@quot", so that name is passed on. The
  // result replaces the whole environment of spec, so settings of the caller's own must be added
  // afterwards.
  spec.env = compiled.environment(
      locale, locale.compare(0, language.size(), language) == 0 ? "" : language);
  return "";
}

// The integer messages are put together from two translated parts, such as "nach -t" and the text
// after the colon. The length of "äöü" stays 6 in a UTF-8 locale, two bytes for each letter.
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
  // Both sides are tried with each operator, since "vor" and "nach" belong to separate messages.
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

// install: diagnostics, the help and the version block.

std::string hint(const std::string &open, const std::string &close) {
  // Takes the marks as arguments because they depend on the locale: typographic ones with the
  // en@quot catalogue, a grave accent and an apostrophe in the C locale.
  return "Try " + open + "install --help" + close + " for more information.\n";
}

// The listing of backup words keeps its fixed marks in every language.
const std::string valid_words =
    "  - `none', `off'\n"
    "  - `simple', `never'\n"
    "  - `existing', `nil'\n"
    "  - `numbered', `t'\n";

struct install_case {
  std::vector<std::string> args;  // after argv[0] "install"
  int status;
  std::string err;  // exact standard error
  // Settings for this case alone, added to those of the shared spec; the default lets most cases
  // leave them out.
  std::vector<std::string> extra_env = {};
};

// Compares status and standard error only. Standard output is not looked at, unlike in the tables
// for test.
void expect_install(const std::vector<install_case> &cases, const testkit::run_spec &base) {
  for (const auto &c : cases) {
    // A fresh copy for each case keeps the extra settings of one, such as VERSION_CONTROL, from
    // reaching the next.
    testkit::run_spec spec = base;
    spec.env.insert(spec.env.end(), c.extra_env.begin(), c.extra_env.end());
    testkit::run_result r = testkit::run_program("install", c.args, spec);
    EXPECT_EQ(r.status, c.status) << test_cases::describe(c.args);
    EXPECT_EQ(r.err, c.err) << test_cases::describe(c.args);
  }
}

TEST(GermanInstall, DiagnosticsAreGermanWithGermanQuotes) {
  testkit::run_spec spec;
  if (auto why = select_locale(spec, "de_DE.UTF-8", "de"); !why.empty()) GTEST_SKIP() << why;
  testkit::temp_dir dir;
  testkit::write_file(dir / "file", "x");
  // The name holds the mark that closes a German quotation, so the message about it has to escape
  // that mark: „a\“b“.
  testkit::make_dir(dir / "a“b");
  // Follows the errors in the usage of the command line; a bad mode, user or group is reported
  // without it.
  const std::string german_hint = "„install --help“ liefert weitere Informationen.\n";
  // The whole text is compared, so the hint has to be missing where a case does not list it.
  // "--backup=n" is ambiguous because several of the valid words start with n, while "bogus"
  // matches none. The same bad word is blamed on the option or on the variable, depending on where
  // it came from. "-d -v" reports one line for each directory it makes, outermost first, so "new"
  // must not exist before that case runs.
  expect_install(
      {
          {{}, 1, "install: zu wenige Argumente\n" + german_hint},
          {{"-m", "u+y", "a", "b"}, 1, "install: ungültiger Modus „u+y“\n"},
          {{"-o", "kein-solcher-benutzer", "a", "b"},
           1,
           "install: ungültiger Benutzer „kein-solcher-benutzer“\n"},
          {{"-g", "keine-solche-gruppe", "a", "b"},
           1,
           "install: ungültige Gruppe „keine-solche-gruppe“\n"},
          {{"--backup=bogus", "a", "b"},
           1,
           "install: ungültiges Argument „bogus“ für „Sicherungsart“\nGültige Argumente sind:\n" +
               valid_words + german_hint},
          {{"--backup=n", "a", "b"},
           1,
           "install: mehrdeutiges Argument „n“ für „Sicherungsart“\nGültige Argumente sind:\n" +
               valid_words + german_hint},
          {{"-b", "a", "b"},
           1,
           "install: ungültiges Argument „bogus“ für „$VERSION_CONTROL“\nGültige Argumente "
           "sind:\n" +
               valid_words + german_hint,
           {"VERSION_CONTROL=bogus"}},
          {{"-d", "-s", "x"},
           1,
           "install: die Option --strip darf beim Anlegen von Verzeichnissen nicht verwendet "
           "werden\n"},
          {{dir / "file", dir / "file", dir / "file"},
           1,
           "install: mehrere Dateien sollen installiert werden, aber das letzte Argument, „" +
               dir / "file" + "“, ist kein Verzeichnis\n" + german_hint},
          // The closing mark inside a name is escaped.
          {{dir / "a“b", dir / "copy"},
           1,
           "install: „" + dir / "a\\“b" + "“ ist ein Verzeichnis\n"},
          {{"-d", "-v", dir / "new/sub"},
           0,
           "install: Verzeichnis „" + dir / "new" + "“ wird angelegt\ninstall: Verzeichnis „" +
               dir / "new/sub" + "“ wird angelegt\n"},
          {{"-t", dir / "file", dir / "file"},
           1,
           "install: Ziel „" + dir / "file" + "“ ist kein Verzeichnis\n"},
          {{"-t", "x", "-t", "y", "a"},
           1,
           "install: mehrere Zielverzeichnisse angegeben\n" + german_hint},
          {{"-d", "-t", "x", "y"},
           1,
           "install: beim Anlegen von Verzeichnissen ist kein Zielverzeichnis erlaubt\n" +
               german_hint},
          {{"-t", "x", "-T", "a"},
           1,
           "install: --target-directory (-t) und --no-target-directory (-T) können nicht "
           "kombiniert werden\n" +
               german_hint},
          {{"-T", "a", "b", "c"}, 1, "install: zusätzlicher Operand „c“\n" + german_hint},
      },
      spec);

  // With the system's own text after the message.
  testkit::run_result missing = testkit::run_program("install", {dir / "missing", dir / "b"}, spec);
  EXPECT_EQ(missing.status, 1);
  // Only the start is compared, since the rest is the C library's text for the error. Searching
  // backwards from position 0 can match nowhere but at the start, so a result of 0 means that the
  // text begins this way.
  EXPECT_EQ(missing.err.rfind(
                "install: Status von „" + dir / "missing" + "“ kann nicht ermittelt werden: ", 0),
            0u)
      << missing.err;

  // With "--help" the run ends with status 0 and needs no file names, so the warning about the old
  // option is all that standard error holds.
  testkit::run_result obsolete = testkit::run_program("install", {"-V", "none", "--help"}, spec);
  EXPECT_EQ(obsolete.status, 0);
  EXPECT_EQ(obsolete.err,
            "install: Warnung: --version-control (-V) ist veraltet;  die Unterstützung dafür\n"
            "wird in einer künftigen Version entfernt.  Verwenden Sie stattdessen "
            "--backup=none.\n");

  testkit::run_result version = testkit::run_program("install", {"--version"}, spec);
  EXPECT_EQ(version.status, 0);
  // The author comes from the build's settings, so the test follows a change there; only the words
  // around the name are fixed here.
  EXPECT_NE(
      version.out.find("\nGeschrieben von " + testkit::build_setting("BRINDLE_AUTHOR") + ".\n"),
      std::string::npos)
      << version.out;
  EXPECT_NE(version.out.find("Dies ist freie Software"), std::string::npos) << version.out;
}

// Columns are counted in characters, not bytes.
int column_of(const std::string &line, std::size_t byte) {
  // In UTF-8 a byte whose top two bits are 10 continues a character and is not counted. „~“ takes
  // 3 + 1 + 3 = 7 bytes but 3 columns. The loop also stops at the end of the line, so npos as the
  // position gives the width of the whole line.
  int column = 0;
  for (std::size_t i = 0; i < byte && i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  return column;
}

// Where the help puts things: for each option line ("  -g, --group=GROUP
// set ...") its option names ("-g --group") and the column where its
// description starts (-1 when it starts on the next line); the same for the
// table of backup words; the indentation of continuation lines; the column
// of the form notes of the three usage lines; the widest line.
struct help_layout {
  // Keyed by the names without their arguments, which a translation may change.
  std::map<std::string, int> options;
  std::map<std::string, int> words;
  // A set, because the number of continuation lines may differ between languages while their
  // indentations may not.
  std::set<int> continuation_indents;
  std::vector<int> usage_notes;
  int widest = 0;
};

// Sorts each line by its indentation and first character. Lines that fit none of the kinds still
// count towards the widest line and are otherwise passed over.
help_layout layout_of(const std::string &help) {
  help_layout layout;
  std::istringstream lines(help);
  int number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    layout.widest = std::max(layout.widest, column_of(line, line.size()));
    // The note is taken to begin at the last parenthesis of the line. The line number is raised in
    // the loop header, so it stays right when the body continues early.
    if (number < 3) layout.usage_notes.push_back(column_of(line, line.rfind('(')));
    std::size_t indent = line.find_first_not_of(' ');
    // Empty lines and lines starting at the margin hold no table entry.
    if (indent == std::string::npos || indent == 0) continue;
    if (line[indent] == '-') {
      std::string names;
      std::size_t at = indent;
      // Each round takes one name, and goes on only after a comma and a blank. "-g, --group=GROUP"
      // gives "-g" and then "--group", joined to "-g --group".
      while (at < line.size() && line[at] == '-') {
        std::size_t end = line.find_first_of(" ,", at);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(at, end - at);
        // The name ends at "[" or "=", whichever comes first, so that an optional argument is
        // dropped as well as a required one. Without either, the search gives npos and the whole
        // word is kept.
        names += (names.empty() ? "" : " ") + word.substr(0, word.find_first_of("[="));
        at = end;
        if (line.compare(at, 2, ", ") != 0) break;
        at += 2;
      }
      // If only blanks or nothing follow the names, there is no description on this line, and -1
      // is stored.
      at = line.find_first_not_of(' ', at);
      layout.options[names] = at == std::string::npos ? -1 : column_of(line, at);
    } else if (indent == 2 && std::islower(static_cast<unsigned char>(line[2])) &&
               line.find(", ") < line.find("  ", 2)) {
      // Two blanks in a row end the words, while the single one after a comma belongs to them. For
      // a line "  none, off       never make" the key is "none, off" and the value is the column
      // of "never".
      std::size_t gap = line.find("  ", 2);
      layout.words[line.substr(2, gap - 2)] = column_of(line, line.find_first_not_of(' ', gap));
    } else if (indent > 2) {
      // Option lines and the word table have been taken out before, so what is left here with more
      // than two blanks continues a description. Indentation is made of blanks, so its bytes are
      // also its columns.
      layout.continuation_indents.insert(static_cast<int>(indent));
    }
  }
  return layout;
}

// The English help is the measure, read from the same program at run time, so a change to the
// layout needs no new numbers here but has to be made in the German text too.
TEST(GermanInstall, HelpIsGermanInTheColumnsOfTheEnglishOne) {
  testkit::run_spec german;
  if (auto why = select_locale(german, "de_DE.UTF-8", "de"); !why.empty()) GTEST_SKIP() << why;
  testkit::run_result english_help = testkit::run_program("install", {"--help"});
  testkit::run_result german_help = testkit::run_program("install", {"--help"}, german);
  // Without two complete helps the comparisons below would mean nothing, so the test stops here.
  ASSERT_EQ(english_help.status, 0);
  ASSERT_EQ(german_help.status, 0);
  EXPECT_EQ(german_help.err, "");
  EXPECT_EQ(german_help.out.rfind("Aufruf: install [OPTION]... QUELLE ZIEL", 0), 0u)
      << german_help.out;
  EXPECT_NE(german_help.out.find("\nDie Endung für Sicherungen ist „~“,"), std::string::npos);
  EXPECT_NE(german_help.out.find("\nFehler bitte an <" +
                                 testkit::build_setting("BRINDLE_BUG_ADDRESS") + "> melden.\n"),
            std::string::npos);

  help_layout english = layout_of(english_help.out);
  help_layout translated = layout_of(german_help.out);
  // The parse itself sees both kinds of option line and the word table.
  EXPECT_EQ(english.options.count("-p --preserve-timestamps"), 1u);
  // These counts guard the comparisons that follow: if the parse found nothing in either language,
  // two empty maps would be equal and the test would pass without checking anything.
  EXPECT_EQ(english.options.count("--backup"), 1u);
  EXPECT_EQ(english.words.size(), 4u);

  // Equal maps mean the same option names as well as the same columns, so an option left out of
  // the translation shows here too.
  EXPECT_EQ(translated.options, english.options);
  EXPECT_EQ(translated.words, english.words);
  EXPECT_EQ(translated.continuation_indents, english.continuation_indents);
  // The size has to be certain before the notes are read by index.
  ASSERT_EQ(translated.usage_notes.size(), 3u);
  // The German notes must line up with one another but not with the English ones, since the
  // translated words before them may be longer or shorter.
  EXPECT_EQ(translated.usage_notes[1], translated.usage_notes[0]);
  EXPECT_EQ(translated.usage_notes[2], translated.usage_notes[0]);
  // A German line may use up to 79 columns, or more only where the English help itself is wider.
  EXPECT_LE(translated.widest, std::max(english.widest, 79));
}

TEST(EnglishQuotesInstall, NamesInTypographicQuotes) {
  testkit::run_spec spec;
  if (auto why = select_locale(spec, "en_US.UTF-8", "en@quot"); !why.empty()) GTEST_SKIP() << why;
  testkit::temp_dir dir;
  // This apostrophe is also the closing mark of the en@quot catalogue, so inside the quotation it
  // has to appear as \’.
  testkit::make_dir(dir / "it’s");
  const std::string quoted_hint = hint("‘", "’");
  // The wording stays English and only the marks differ; the list of backup words keeps its own
  // marks even here.
  expect_install(
      {
          {{}, 1, "install: too few arguments\n" + quoted_hint},
          {{"-m", "u+y", "a", "b"}, 1, "install: invalid mode ‘u+y’\n"},
          {{"--backup=bogus", "a", "b"},
           1,
           "install: invalid argument ‘bogus’ for ‘backup type’\nValid arguments are:\n" +
               valid_words + quoted_hint},
          {{dir / "it’s", dir / "copy"}, 1, "install: ‘" + dir / "it\\’s" + "’ is a directory\n"},
          {{"-T", "a", "b", "c"}, 1, "install: extra operand ‘c’\n" + quoted_hint},
          {{"-t", dir / "missing", "a"},
           1,
           "install: target ‘" + dir / "missing" + "’ is not a directory\n"},
      },
      spec);
  testkit::run_result help = testkit::run_program("install", {"--help"}, spec);
  EXPECT_NE(help.out.find("\nThe backup suffix is ‘~’, unless set with --suffix or "
                          "SIMPLE_BACKUP_SUFFIX.\n"),
            std::string::npos)
      << help.out;

  // In the POSIX locale the catalogue is not consulted, LANGUAGE or not.
  testkit::run_spec posix = spec;
  // The entry is changed in place through the reference, in a copy of the environment, so that
  // LANGUAGE still names en@quot and only the locale can switch the catalogue off.
  for (auto &setting : posix.env)
    if (setting.rfind("LC_ALL=", 0) == 0) setting = "LC_ALL=C";
  // Both an error with a quoted name and one with the hint are tried, and both must be back to
  // plain ASCII marks.
  expect_install({{{"-m", "u+y", "a", "b"}, 1, "install: invalid mode `u+y'\n"},
                  {{}, 1, "install: too few arguments\n" + hint("`", "'")}},
                 posix);
}

}  // namespace
