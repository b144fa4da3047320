// The manual pages format cleanly, and install(1) agrees with the program:
// it names every option and backup word of `install --help`, and every
// option it documents is one the program accepts.  Every example of both
// pages, run by the shell as the page shows it, does what the page says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/install_fixtures.h"
#include "tests/manual_fixture.h"

namespace {

using testkit::manual_page_path;
using testkit::mentions;

const char *const pages[] = {"test", "install"};

// Two pages on four device settings make eight groff runs. Without groff, format_page returns a
// page whose formatted flag is false, so the test has to skip before the first run.
TEST(ManualPages, FormatWithoutWarnings) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  // The typesetter's default device, and terminals as man formats for them.
  const std::vector<std::vector<std::string>> devices = {
      {}, {"-Tutf8", "-rLL=78n"}, {"-Tascii", "-rLL=78n"}, {"-Tutf8", "-rLL=60n"}};
  for (const char *page : pages) {
    for (const auto &device : devices) {
      // -ww turns on all of groff's warnings and -z suppresses the formatted output, so what
      // remains of a run is its diagnostics on standard error.
      std::vector<std::string> args = {"-ww", "-z"};
      args.insert(args.end(), device.begin(), device.end());
      testkit::formatted_page formatted = testkit::format_page(manual_page_path(page), args);
      EXPECT_TRUE(formatted.formatted) << page;
      // The first device is an empty list, so device[0] may be read only after the empty() test.
      EXPECT_EQ(formatted.warnings, "") << page << (device.empty() ? "" : " " + device[0]);
    }
  }
}

// The options of the help's option lines ("  -g, --group=GROUP   set ..."):
// each line's leading words that begin with a dash, without arguments.
std::set<std::string> options_of_help(const std::string &help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(' ');
    // Headings and usage text start in column 0, and a line that is empty or all blanks gives
    // npos. Both tests must come before line[at] is read.
    if (at == 0 || at == std::string::npos || line[at] != '-') continue;
    // For "  -g, --group=GROUP   set", at is 2 and end is 4, which gives "-g". The ", " there
    // moves at to 6, which gives "--group". The next stop is the blank after GROUP, and as no
    // comma stands there the loop ends.
    while (at < line.size() && line[at] == '-') {
      std::size_t end = line.find_first_of(" ,[=", at);
      options.insert(line.substr(at, end - at));
      // Searching from end steps over an argument such as "=GROUP" or "[=CONTROL]". When the
      // option ends the line, end is npos and so is at; that must be tested first, because compare
      // throws for a position past the end.
      at = line.find_first_of(" ,", end);
      if (at == std::string::npos || line.compare(at, 2, ", ") != 0) break;
      at += 2;
    }
  }
  return options;
}

// The backup method words of the help's table ("  none, off       never ...").
std::set<std::string> method_words_of_help(const std::string &help) {
  std::set<std::string> words;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // A lower-case letter straight after two blanks separates the table from the option lines,
    // which have a dash or more blanks there. The size test guards line[2], and the cast keeps
    // std::islower defined for bytes above 127.
    if (line.compare(0, 2, "  ") != 0 || line.size() < 3 ||
        !std::islower(static_cast<unsigned char>(line[2])))
      continue;
    // In "  none, off       never", the comma is at 6 and the gap at 11, so the words are the 4
    // characters from 2 and the 3 from 8. The gap search starts at 2 to pass the indentation. A
    // comma beyond the gap belongs to the description, and such a line is left out.
    std::size_t comma = line.find(", ");
    std::size_t gap = line.find("  ", 2);
    if (comma == std::string::npos || gap == std::string::npos || comma > gap) continue;
    words.insert(line.substr(2, comma - 2));
    words.insert(line.substr(comma + 2, gap - comma - 2));
  }
  return words;
}

// The help is the reference here and the page is searched for its words.
// InstallAcceptsEveryOptionOfThePage checks the other direction, from the page to the program.
TEST(ManualPages, InstallPageNamesEverythingOfTheHelp) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  testkit::run_result help = testkit::run_program("install", {"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::set<std::string> options = options_of_help(help.out);
  // The parse itself: both kinds of option line are seen.
  EXPECT_TRUE(options.count("-D") && options.count("--preserve-timestamps") &&
              options.count("--backup") && options.count("--version"));
  std::set<std::string> words = method_words_of_help(help.out);
  // Each table line yields two words, and the set drops repeats. An exact count keeps the loop
  // over words below from passing on an empty set when the help's layout changes, and has to be
  // updated along with the table.
  EXPECT_EQ(words.size(), 8u);

  const std::string text = testkit::page_text(manual_page_path("install"));
  for (const std::string &option : options) EXPECT_TRUE(mentions(text, option)) << option;
  for (const std::string &word : words) EXPECT_TRUE(mentions(text, word)) << word;
  // Neither parser of the help collects environment variables, so they are listed by hand.
  for (const char *variable : {"SIMPLE_BACKUP_SUFFIX", "VERSION_CONTROL"})
    EXPECT_TRUE(mentions(text, variable)) << variable;
}

// One spelling of an option. A tag such as "-g, --group=GROUP" gives two of these, both marked as
// needing an argument, while "--backup[=CONTROL]" gives one that does not need it.
struct documented_option {
  std::string name;
  bool needs_argument;
};

// The tags of the page's OPTIONS section, as formatted: lines indented by
// seven blanks that begin with a dash ("-g, --group=GROUP", "-b     Like").
std::vector<documented_option> options_of_page(const std::string &path) {
  // The raw formatted text is used instead of page_text, because the parse depends on line breaks
  // and indentation. The 2000n line length keeps a long tag from being wrapped.
  testkit::formatted_page page = testkit::format_page(path, {"-Tascii", "-P-cbou", "-rLL=2000n"});
  std::vector<documented_option> options;
  std::istringstream lines(page.text);
  bool in_options = false;
  for (std::string line; std::getline(lines, line);) {
    // A line that starts in column 0 is a section heading, so any heading other than OPTIONS ends
    // the section. Empty lines between paragraphs leave the state as it is.
    if (!line.empty() && line[0] != ' ') in_options = line == "OPTIONS";
    if (!in_options || line.compare(0, 8, "       -") != 0) continue;
    // The tag ends where the description begins on the same line: after a
    // gap of blanks, or a blank before a capital ("--help Display ...").
    std::size_t tag_end = line.find("  ", 7);
    // In "       --help Display", the blank at 13 stands before a capital, so tag_end becomes 13
    // and the tag is "--help". Lowering tag_end also ends the loop, so the first such blank
    // counts. The capitals of "=GROUP" follow an equals sign and do not cut the tag.
    for (std::size_t at = 7; at + 1 < line.size() && at < tag_end; ++at)
      if (line[at] == ' ' && std::isupper(static_cast<unsigned char>(line[at + 1]))) tag_end = at;
    std::string tag = line.substr(7, tag_end == std::string::npos ? tag_end : tag_end - 7);
    // Judged on the whole tag, not on each name, because the page shows the argument once: in "-g,
    // --group=GROUP" the short option needs it too.
    bool needs_argument = tag.find('=') != std::string::npos && tag.find("[=") == std::string::npos;
    std::istringstream names(tag);
    for (std::string name; std::getline(names, name, ',');) {
      // Removes the blank left after the comma. Every piece of a tag must contain a dash, since
      // substr throws std::out_of_range when find returns npos.
      name = name.substr(name.find('-'));
      options.push_back({name.substr(0, name.find_first_of("[=")), needs_argument});
    }
  }
  return options;
}

TEST(ManualPages, InstallAcceptsEveryOptionOfThePage) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  std::vector<documented_option> options = options_of_page(manual_page_path("install"));
  // Counts spellings, not tags. The lower bound matters because an empty list would let the loop
  // below pass without running anything.
  EXPECT_GE(options.size(), 20u) << "the OPTIONS section was not found";
  for (const documented_option &option : options) {
    // The option is taken, and --help ends the run before anything acts.
    std::vector<std::string> args = {option.name};
    // A long option takes its argument in the same word, "--group=none", and a short one takes it
    // as the next word, "-g none". Without it, the option could swallow the --help that follows as
    // its argument.
    if (option.needs_argument) {
      if (option.name.compare(0, 2, "--") == 0)
        args[0] += "=none";
      else
        args.push_back("none");
    }
    args.push_back("--help");
    testkit::run_result r = testkit::run_program("install", args);
    EXPECT_EQ(r.status, 0) << option.name << ": " << r.err;
  }
}

// The commands of a page's EXAMPLES section as a reader sees them: the
// tags of its paragraphs, each followed by its indented description.
std::vector<std::string> examples_of_page(const std::string &path) {
  testkit::formatted_page page =
      testkit::format_page(path, {"-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0"});
  // The lines are collected first because a command is recognised by the line after it.
  std::vector<std::string> lines;
  std::istringstream text(page.text);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // True for exactly that many leading blanks: a line indented by 14 is not indented by 7. A line
  // of blanks alone is never a match.
  auto indented_by = [](const std::string &line, std::size_t blanks) {
    return line.size() > blanks && line.find_first_not_of(' ') == blanks;
  };
  std::vector<std::string> commands;
  bool in_examples = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i][0] != ' ') in_examples = lines[i] == "EXAMPLES";
    // Ordinary paragraphs of the section are indented by 7 as well. A command is told from them by
    // the description on the next line, indented by 14.
    if (in_examples && indented_by(lines[i], 7) && i + 1 < lines.size() &&
        indented_by(lines[i + 1], 14))
      commands.push_back(lines[i].substr(7));
  }
  return commands;
}

// One situation an example is run in, and what it must give.
struct example_run {
  // Runs of the same command must stand next to each other, because expect_examples merges only
  // neighbours when it compares with the page. The tables fill these members by position, so their
  // order matters.
  std::string command;  // exactly as the page shows it
  std::string situation;
  int status;
  // Makes the situation in the working directory.
  std::function<void(const testkit::temp_dir &)> prepare = {};
  // Added after the fixed PATH and LC_ALL, and expanded by the shell where the command says
  // "$name" or "$DESTDIR".
  std::vector<std::string> variables = {};  // NAME=value, for the shell
  // Looks at what the command left behind; empty when the status says all.
  std::function<void(const testkit::temp_dir &)> check = {};
  // A root run is passed over when the tests do not run as root. An unprivileged run takes place
  // either way, and gives up root only when there is root to give up. The value anyone keeps the
  // user of the tests.
  enum { anyone, root, unprivileged } as = anyone;
  // Compared even when left empty, so a run without a message here must be silent on standard
  // error.
  std::string err = {};  // exactly what the command says on standard error
};

// Runs each example of the page in each of its situations: /bin/sh reads
// the command as the page shows it, in a fresh working directory; the
// names test and install there are functions that run the built programs
// (a function comes before the shell's own commands) and say on standard
// output that they did.  The page must show exactly the examples given,
// in their order.
void expect_examples(const char *page, const std::vector<example_run> &runs) {
  // GTEST_SKIP and ASSERT_EQ return from this function only, not from the calling test. Callers
  // therefore make this their last step.
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  const std::string shell = testkit::find_command("sh");
  if (shell.empty()) GTEST_SKIP() << "sh is not installed";
  std::vector<std::string> given;
  // Folds neighbouring runs of one command into one entry: the twenty runs for test(1) become four
  // commands, to be matched with the page in order.
  for (const example_run &run : runs)
    if (given.empty() || given.back() != run.command) given.push_back(run.command);
  ASSERT_EQ(examples_of_page(manual_page_path(page)), given)
      << page << "(1) shows other examples than this test runs";

  // The program is the last command of each function, so its exit status becomes the function's.
  // "$@" hands over the arguments unchanged, including empty ones and ones with blanks. The
  // closing newline lets the example start on a line of its own.
  const std::string functions = "test() { echo test; \"" + testkit::program_path("test") +
                                "\" \"$@\"; }\n"
                                "install() { echo install; \"" +
                                testkit::program_path("install") + "\" \"$@\"; }\n";
  for (const example_run &run : runs) {
    SCOPED_TRACE(run.command + ", " + run.situation);
    if (run.as == example_run::root && !testkit::running_as_root()) continue;
    // A new directory for each run, so that no situation sees files of an earlier one. It has to
    // live until check has looked at the result.
    testkit::temp_dir work;
    // Both prepare and check may be empty, and calling an empty std::function throws, hence the
    // tests before each call.
    if (run.prepare) run.prepare(work);
    testkit::run_spec spec;
    spec.argv = {"sh", "-c", functions + run.command};
    // The C locale keeps messages untranslated, which the exact comparison of standard error
    // relies on.
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
    spec.env.insert(spec.env.end(), run.variables.begin(), run.variables.end());
    spec.cwd = work.path();
    // Not being root is being unprivileged already.
    spec.unprivileged = run.as == example_run::unprivileged && testkit::running_as_root();
    testkit::run_result r = testkit::run(shell, spec);
    EXPECT_EQ(r.status, run.status) << r.err;
    EXPECT_EQ(r.err, run.err);
    // The command's first word is what the function echoes, so "test -f config.mk ..." must print
    // "test" and a newline. A shell builtin used instead would print nothing, and any extra output
    // fails as well.
    EXPECT_EQ(r.out, run.command.substr(0, run.command.find(' ')) + "\n")
        << "the command did not run the built program exactly once";
    if (run.check) run.check(work);
  }
}

// Takes a copy and returns it changed, so that an entry can be wrapped in place inside a table.
// The same holds for the two functions below.
example_run as_root(example_run run) {
  run.as = example_run::root;
  return run;
}

example_run unprivileged(example_run run) {
  run.as = example_run::unprivileged;
  return run;
}

// The command fails with this message from install, which names itself
// as the shell ran it.
example_run failing_with(example_run run, const std::string &message) {
  // Standard error is compared as a whole, so this line with its newline must be all that the
  // command writes there.
  run.err = testkit::program_path("install") + ": " + message + "\n";
  return run;
}

void make_file(const testkit::temp_dir &work, const std::string &name, mode_t mode = 0644) {
  testkit::write_file(work / name, "x\n", mode);
}

// Creates one component at a time: "stage/usr/bin" makes stage, then stage/usr, then
// stage/usr/bin. Components that exist are kept, so calls may share parents.
void make_dirs(const testkit::temp_dir &work, const std::string &names) {
  std::string below = work.path();
  std::istringstream components(names);
  for (std::string component; std::getline(components, component, '/');) {
    below += "/" + component;
    if (!testkit::exists(below)) testkit::make_dir(below);
  }
}

TEST(ManualPages, TestExamplesDoWhatThePageSays) {
  auto file = [](const char *name, mode_t mode = 0644) {
    return [=](const testkit::temp_dir &work) { make_file(work, name, mode); };
  };
  auto dir = [](const char *name) {
    return [=](const testkit::temp_dir &work) { make_dirs(work, name); };
  };
  auto both = [](auto first, auto second) {
    return [=](const testkit::temp_dir &work) {
      first(work);
      second(work);
    };
  };
  auto name_of_length = [](std::size_t bytes) { return "name=" + std::string(bytes, 'n'); };
  const std::string readable = "test -f config.mk -a -r config.mk";
  const std::string length = "test -l \"$name\" -gt 255";
  const std::string strings = "test \"x$a\" = \"x$b\" -o -z \"$b\"";
  const std::string grouped = "test \\( -d build -o -d dist \\) -a ! -f .lock";
  expect_examples(
      "test",
      {
          {readable, "a readable regular file", 0, file("config.mk")},
          {readable, "no such file", 1},
          {readable, "a directory", 1, dir("config.mk")},
          as_root({readable, "a file nobody may read, as root", 0, file("config.mk", 0)}),
          unprivileged({readable, "a file nobody may read, unprivileged", 1, file("config.mk", 0)}),
          {length, "256 bytes", 0, {}, {name_of_length(256)}},
          {length, "255 bytes", 1, {}, {name_of_length(255)}},
          {length, "empty", 1, {}, {"name="}},
          {length, "unset", 1},
          {strings, "equal", 0, {}, {"a=pkg", "b=pkg"}},
          {strings, "the second empty", 0, {}, {"a=pkg", "b="}},
          {strings, "both empty", 0, {}, {"a=", "b="}},
          {strings, "different", 1, {}, {"a=pkg", "b=pkg2"}},
          {strings, "only the first empty", 1, {}, {"a=", "b=pkg"}},
          // Words the grammar would take for its own are only strings here.
          {strings, "the second -l", 1, {}, {"a=pkg", "b=-l"}},
          {strings, "both -l", 0, {}, {"a=-l", "b=-l"}},
          {strings, "both !", 0, {}, {"a=!", "b=!"}},
          {strings, "both (", 0, {}, {"a=(", "b=("}},
          {strings, "the second )", 1, {}, {"a=pkg", "b=)"}},
          {strings, "the second =", 1, {}, {"a=pkg", "b=="}},
          {strings, "both -a", 0, {}, {"a=-a", "b=-a"}},
          {grouped, "build", 0, dir("build")},
          {grouped, "dist", 0, dir("dist")},
          {grouped, "build and a .lock file", 1, both(dir("build"), file(".lock"))},
          {grouped, "dist and a .lock directory", 0, both(dir("dist"), dir(".lock"))},
          {grouped, "build as a file", 1, file("build")},
          {grouped, "neither", 1},
      });
}

TEST(ManualPages, InstallExamplesDoWhatThePageSays) {
  // The example with -s needs strip. The whole test is skipped without it, because expect_examples
  // requires the page's full list of commands and cannot leave one out.
  if (testkit::find_command("strip").empty()) GTEST_SKIP() << "strip is not installed";
  auto is_directory = [](const std::string &path, mode_t mode) {
    EXPECT_TRUE(S_ISDIR(testkit::stat_of(path).st_mode)) << path;
    EXPECT_EQ(testkit::mode_of(path), mode) << path;
  };
  // Uses lstat_of, so a symbolic link to a file with the right content does not pass as an
  // installed file.
  auto is_file = [](const std::string &path, const std::string &content, mode_t mode) {
    EXPECT_TRUE(S_ISREG(testkit::lstat_of(path).st_mode)) << path;
    EXPECT_EQ(testkit::read_file(path), content) << path;
    EXPECT_EQ(testkit::mode_of(path), mode) << path;
  };
  // The program to strip: a copy of the built test, which has its symbols.
  const std::string program = testkit::read_file(testkit::program_path("test"));

  // This and other lambdas capture the helpers by reference. That holds because expect_examples
  // calls them before this test function returns.
  auto all_parents_made = [&](const testkit::temp_dir &work) {
    for (const char *dir : {"stage", "stage/usr", "stage/usr/share", "stage/usr/share/doc",
                            "stage/usr/share/doc/pkg"})
      is_directory(work / dir, 0755);
  };
  // The source has mode 0600 and the command asks for 644, so the 0644 found afterwards cannot
  // have been copied from the source.
  auto readme_and_directory = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "README", "read me\n", 0600);
    make_dirs(work, "stage/usr/share/doc/pkg");
  };
  auto readme_copied = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/usr/share/doc/pkg/README", "read me\n", 0644);
  };
  auto copy_program = [&](const testkit::temp_dir &work) {
    testkit::write_file(work / "prog", program, 0644);
  };
  auto program_stripped = [&](const testkit::temp_dir &work) {
    const std::string installed = work / "stage/usr/bin/prog";
    is_directory(work / "stage/usr/bin", 0755);
    EXPECT_EQ(testkit::mode_of(installed), 0755u);
    EXPECT_LT(testkit::stat_of(installed).st_size, static_cast<off_t>(program.size()))
        << "not stripped";
    // Still the program it was.
    testkit::run_spec spec;
    spec.argv = {"prog", "-n", "x"};
    EXPECT_EQ(testkit::run(installed, spec).status, 0);
    // One expression that is true and one that is false: a damaged program that ended with the
    // same status every time would fail one of the two.
    spec.argv = {"prog", "-z", "x"};
    EXPECT_EQ(testkit::run(installed, spec).status, 1);
  };
  // Three modes keep the files apart: 0600 for the source, 0640 for the old file and 0644 for the
  // result. The backup must still have 0640, along with the old content.
  auto older_configuration = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "pkg.conf", "new\n", 0600);
    make_dirs(work, "stage/etc");
    testkit::write_file(work / "stage/etc/pkg.conf", "old\n", 0640);
  };
  auto older_kept = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/etc/pkg.conf", "new\n", 0644);
    is_file(work / "stage/etc/pkg.conf.orig", "old\n", 0640);
  };
  auto no_configuration = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "pkg.conf", "new\n", 0600);
    make_dirs(work, "stage/etc");
  };
  auto no_backup = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/etc/pkg.conf", "new\n", 0644);
    EXPECT_FALSE(testkit::exists(work / "stage/etc/pkg.conf.orig"));
  };
  auto two_pages = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "prog.1", "page\n", 0600);
    testkit::write_file(work / "prog-config.1", "config page\n", 0600);
  };
  auto pages_and_directory = [&](const testkit::temp_dir &work) {
    two_pages(work);
    make_dirs(work, "stage/usr/share/man/man1");
    // Differs from the 0755 of newly made directories, so directory_kept_for_pages would notice if
    // -D changed the mode of a directory that was already there.
    chmod((work / "stage/usr/share/man/man1").c_str(), 0700);
  };
  auto pages_copied = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/usr/share/man/man1/prog.1", "page\n", 0644);
    is_file(work / "stage/usr/share/man/man1/prog-config.1", "config page\n", 0644);
  };
  auto directory_made_for_pages = [&](const testkit::temp_dir &work) {
    for (const char *dir : {"stage", "stage/usr", "stage/usr/share", "stage/usr/share/man",
                            "stage/usr/share/man/man1"})
      is_directory(work / dir, 0755);
    pages_copied(work);
  };
  auto directory_kept_for_pages = [&](const testkit::temp_dir &work) {
    is_directory(work / "stage/usr/share/man/man1", 0700);
    pages_copied(work);
  };
  auto older_program = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "prog", "new program\n", 0600);
    make_dirs(work, "stage/usr/bin");
    testkit::write_file(work / "stage/usr/bin/prog", "old program\n", 0755);
  };
  auto program_replaced = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/usr/bin/prog", "new program\n", 0755);
  };
  auto directory_in_its_place = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "prog", "new program\n", 0600);
    make_dirs(work, "stage/usr/bin/prog");
  };
  auto directory_left = [&](const testkit::temp_dir &work) {
    is_directory(work / "stage/usr/bin/prog", 0755);
    // An empty directory shows that prog was not copied into it, which is what the command would
    // do without -T.
    EXPECT_TRUE(install_test::entries(work / "stage/usr/bin/prog").empty());
  };
  auto new_configuration = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/etc/pkg.conf", "new\n", 0644);
  };
  // The configuration in place, as prepared: its inode, and a modification
  // time a day after the epoch, which no copy made now has.
  auto in_place = std::make_shared<ino_t>(0);
  auto configuration_in_place = [=](const testkit::temp_dir &work, mode_t mode) {
    make_dirs(work, "stage/etc");
    const std::string conf = work / "stage/etc/pkg.conf";
    testkit::write_file(conf, "new\n", mode);
    install_test::set_times(conf, {86400, 0}, {86400, 0});
    *in_place = testkit::stat_of(conf).st_ino;
  };
  auto same_configuration = [=](const testkit::temp_dir &work) {
    // The source's 0600 differs from the 0644 in place, yet the file must be left alone: the mode
    // that counts is the one given with -m.
    testkit::write_file(work / "pkg.conf", "new\n", 0600);
    configuration_in_place(work, 0644);
  };
  auto same_configuration_other_mode = [=](const testkit::temp_dir &work) {
    testkit::write_file(work / "pkg.conf", "new\n", 0600);
    // The content is the same, but 0640 is not the 644 asked for, so this file has to be replaced.
    configuration_in_place(work, 0640);
  };
  // The user's own file in a directory the user may not write.
  auto users_configuration = [=](const testkit::temp_dir &work) {
    // Readable by everyone, unlike the 0600 sources above, because the command may run as another
    // user than the one who writes this file.
    testkit::write_file(work / "pkg.conf", "new\n", 0644);
    configuration_in_place(work, 0644);
    // Run as root, this hands over the file but not stage/etc, where the user then cannot create a
    // replacement. The command can succeed there only by leaving the file as it is.
    if (testkit::running_as_root()) testkit::give_to_unprivileged(work / "stage/etc/pkg.conf");
  };
  auto configuration_left_alone = [&, in_place](const testkit::temp_dir &work) {
    const std::string conf = work / "stage/etc/pkg.conf";
    is_file(conf, "new\n", 0644);
    const struct stat status = testkit::stat_of(conf);
    // The inode reveals a replacement by a new file, and the old time stamp reveals a rewrite in
    // place. The content alone would look the same in all these cases.
    EXPECT_EQ(status.st_ino, *in_place) << "replaced";
    EXPECT_EQ(status.st_mtim.tv_sec, 86400) << "its time stamps changed";
  };
  auto configuration_replaced = [&, in_place](const testkit::temp_dir &work) {
    new_configuration(work);
    EXPECT_NE(testkit::stat_of(work / "stage/etc/pkg.conf").st_ino, *in_place);
  };
  // The source is 0644 and the result must be 0600. The older file has 0600 already, so it is the
  // run without one that shows the mode comes from -m.
  auto older_database = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "keys.db", "new keys\n", 0644);
    make_dirs(work, "stage/var/lib/pkg");
    testkit::write_file(work / "stage/var/lib/pkg/keys.db", "old keys\n", 0600);
  };
  auto no_database = [](const testkit::temp_dir &work) {
    testkit::write_file(work / "keys.db", "new keys\n", 0644);
    make_dirs(work, "stage/var/lib/pkg");
  };
  auto new_database = [&](const testkit::temp_dir &work) {
    is_file(work / "stage/var/lib/pkg/keys.db", "new keys\n", 0600);
  };
  // A relative path, resolved in the run's working directory. It also appears as typed in the
  // error message expected below, "stage/usr/bin/prog".
  const std::vector<std::string> destdir = {"DESTDIR=stage"};
  const std::string pages =
      "install -D -m 644 -t \"$DESTDIR/usr/share/man/man1\" prog.1 prog-config.1";
  const std::string exact_name = "install -T -m 755 prog \"$DESTDIR/usr/bin/prog\"";
  const std::string compared = "install -C -m 644 pkg.conf \"$DESTDIR/etc/pkg.conf\"";
  const std::string flushed = "install -F -m 600 keys.db \"$DESTDIR/var/lib/pkg/keys.db\"";
  // The entries follow the order of the page's examples, so an example added to or moved on the
  // page needs the same change here.
  expect_examples(
      "install",
      {
          {"install -d -m 755 \"$DESTDIR/usr/share/doc/pkg\"",
           "a fresh staging directory",
           0,
           {},
           destdir,
           all_parents_made},
          {"install -m 644 README \"$DESTDIR/usr/share/doc/pkg\"", "the directory made before", 0,
           readme_and_directory, destdir, readme_copied},
          {"install -D -s -m 755 prog \"$DESTDIR/usr/bin/prog\"", "a fresh staging directory", 0,
           copy_program, destdir, program_stripped},
          {"install -b -S .orig -m 644 pkg.conf \"$DESTDIR/etc/pkg.conf\"",
           "an older configuration in place", 0, older_configuration, destdir, older_kept},
          {"install -b -S .orig -m 644 pkg.conf \"$DESTDIR/etc/pkg.conf\"", "none in place yet", 0,
           no_configuration, destdir, no_backup},
          {pages, "a fresh staging directory", 0, two_pages, destdir, directory_made_for_pages},
          {pages, "the directory there already", 0, pages_and_directory, destdir,
           directory_kept_for_pages},
          {exact_name, "an older program in place", 0, older_program, destdir, program_replaced},
          failing_with({exact_name, "a directory in its place", 1, directory_in_its_place, destdir,
                        directory_left},
                       "cannot overwrite directory `stage/usr/bin/prog' with non-directory"),
          {compared, "an older configuration in place", 0, older_configuration, destdir,
           new_configuration},
          {compared, "none in place yet", 0, no_configuration, destdir, new_configuration},
          {compared, "the same file already in place, left alone", 0, same_configuration, destdir,
           configuration_left_alone},
          {compared, "the same contents with other permissions, replaced", 0,
           same_configuration_other_mode, destdir, configuration_replaced},
          unprivileged({compared,
                        "the same file in place, in a directory the user may not write, left "
                        "alone",
                        0, users_configuration, destdir, configuration_left_alone}),
          {flushed, "an older database in place", 0, older_database, destdir, new_database},
          {flushed, "none in place yet", 0, no_database, destdir, new_database},
      });
}

}  // namespace
