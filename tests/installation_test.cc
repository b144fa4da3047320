// `cmake --install` into a staging directory (DESTDIR), as a packager runs
// it: the exact tree it makes, the programs run from there by name, and
// the manual pages found by man.  The same for this source tree built
// again with a program-name prefix and suffix, whose programs and pages
// then carry those names everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"
#include "tests/manual_fixture.h"

namespace {

using testkit::build_setting;
using testkit::read_file;
using testkit::run_result;
using testkit::run_spec;

// Every file and symbolic link below `root`, as paths from it ("/usr/..."),
// sorted.
std::vector<std::string> tree_of(const std::string &root) {
  std::vector<std::string> files;
  for (const testkit::tree_entry &entry : testkit::tree_below(root))
    if (!S_ISDIR(entry.status.st_mode)) files.push_back("/" + entry.name);
  std::sort(files.begin(), files.end());
  return files;
}

// A configured and built tree of this source, and the names it installs
// the programs under.
struct build_tree {
  std::string dir;

  std::string setting(std::string_view name) const { return build_setting(name, dir); }
  std::string installed_name(const std::string &program) const {
    return setting("BRINDLE_PROGRAM_PREFIX") + program + setting("BRINDLE_PROGRAM_SUFFIX");
  }
  // The program as built, under its plain name.
  std::string built(const std::string &program) const { return dir + "/bin/" + program; }
};

const build_tree this_build{BRINDLE_BUILD_DIR};

// An installation of a build below a fresh staging directory.
struct staged_install {
  testkit::temp_dir stage;
  std::string prefix;  // as the programs will find it at run time
  // Only kept here, since gtest's ASSERT macros cannot be used in a constructor. Each test checks
  // the status before it looks at the tree.
  run_result cmake;

  // With an empty prefix the build's own (CMAKE_INSTALL_PREFIX) is used.
  explicit staged_install(const build_tree &build, const std::string &other_prefix = "") {
    run_spec spec;
    spec.argv = {"cmake", "--install", build.dir};
    if (!other_prefix.empty()) {
      spec.argv.push_back("--prefix");
      spec.argv.push_back(other_prefix);
    }
    spec.env.push_back("DESTDIR=" + stage.path());
    prefix = other_prefix.empty() ? build.setting("CMAKE_INSTALL_PREFIX") : other_prefix;
    cmake = testkit::run(build_setting("CMAKE_COMMAND"), spec);
  }

  // A path below the prefix inside the staging directory.
  std::string staged(const std::string &below_prefix) const {
    // No slash is added between stage and prefix, because the prefix has to begin with one.
    return stage.path() + prefix + "/" + below_prefix;
  }

  // Runs a program by its name, found through a search path of the staged
  // programs alone (so that a missing one is never the system's), as a
  // user who has installed them would.
  run_result run(const std::string &name, std::vector<std::string> args,
                 std::vector<std::string> env = {"LC_ALL=C"}) const {
    run_spec spec;
    spec.argv = {"env", name};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env.clear();
    for (std::string &variable : env)
      if (variable.compare(0, 5, "PATH=") != 0) spec.env.push_back(std::move(variable));
    spec.env.push_back("PATH=" + staged("bin"));
    return testkit::run(testkit::find_command("env"), spec);
  }
};

// cmake --install records what it installed in the build tree.
bool build_tree_writable() {
  return access(BRINDLE_BUILD_DIR, W_OK) == 0;
}
constexpr const char *read_only_build = "cmake --install writes its manifest into the build tree";

std::vector<std::string> expected_tree(const build_tree &build, const std::string &prefix) {
  const std::string catalogues = build.setting("BRINDLE_LOCALEDIR");
  std::vector<std::string> files = {
      prefix + "/bin/" + build.installed_name("install"),
      prefix + "/bin/" + build.installed_name("test"),
      prefix + "/share/man/man1/" + build.installed_name("install") + ".1",
      prefix + "/share/man/man1/" + build.installed_name("test") + ".1",
      catalogues + "/de/LC_MESSAGES/brindle.mo",
      catalogues + "/en@quot/LC_MESSAGES/brindle.mo",
  };
  std::sort(files.begin(), files.end());
  return files;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string upper_case(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An installed page with the installed names (as roff text, where a
// hyphen is a minus sign, and upper-case in the title) turned back into
// the plain ones; for a plain installation, the page itself.
std::string with_plain_names(const build_tree &build, std::string page) {
  for (const std::string program : {"test", "install"}) {
    const std::string name = replaced(build.installed_name(program), "-", "\\-");
    if (name == program) continue;
    page = replaced(page, name, program);
    page = replaced(page, upper_case(name), upper_case(program));
  }
  return page;
}

// The tree, and that each file in it is the built one with the usual mode;
// the pages differ from the sources only in the programs' names.
void expect_installed_tree(const build_tree &build, const staged_install &installed) {
  EXPECT_EQ(tree_of(installed.stage.path()), expected_tree(build, installed.prefix));
  for (const std::string program : {"test", "install"}) {
    const std::string name = build.installed_name(program);
    const std::string path = installed.staged("bin/" + name);
    EXPECT_EQ(testkit::mode_of(path), 0755u) << path;
    EXPECT_EQ(read_file(path), read_file(build.built(program))) << path;
    const std::string page = installed.staged("share/man/man1/" + name + ".1");
    EXPECT_EQ(testkit::mode_of(page), 0644u) << page;
    EXPECT_EQ(with_plain_names(build, read_file(page)),
              read_file(testkit::manual_page_path(program)))
        << page;
  }
  for (const char *language : {"de", "en@quot"}) {
    const std::string path = installed.stage.path() + build.setting("BRINDLE_LOCALEDIR") + "/" +
                             language + "/LC_MESSAGES/brindle.mo";
    EXPECT_EQ(testkit::mode_of(path), 0644u) << path;
    EXPECT_EQ(read_file(path),
              read_file(build.dir + "/locale/" + language + "/LC_MESSAGES/brindle.mo"))
        << path;
  }
}

// The staged programs at work, run by their installed names; every
// message carries the name the program was run by.
void expect_programs_run(const build_tree &build, const staged_install &installed) {
  const std::string test = build.installed_name("test");
  const std::string install = build.installed_name("install");
  const std::string test_path = installed.staged("bin/" + test);
  const std::string install_path = installed.staged("bin/" + install);
  EXPECT_EQ(installed.run(test, {"-x", install_path, "-a", "-f", test_path}).status, 0);
  EXPECT_EQ(installed.run(test, {"-d", test_path}).status, 1);
  run_result syntax = installed.run(test, {"x", "y"});
  EXPECT_EQ(syntax.status, 2);
  EXPECT_EQ(syntax.err, test + ": argument expected\n");

  run_result help = installed.run(install, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find("\nIn the first")),
            "Usage: " + install + " [OPTION]... SOURCE DEST           (1st format)\n" +
                "  or:  " + install + " [OPTION]... SOURCE... DIRECTORY   (2nd format)\n" +
                "  or:  " + install + " -d [OPTION]... DIRECTORY...       (3rd format)");
  run_result usage = installed.run(install, {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            install + ": too few arguments\nTry `" + install + " --help' for more information.\n");
  // The version block names the command itself, whatever it is called.
  run_result version = installed.run(install, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
            "install (brindle) " + build.setting("BRINDLE_VERSION"));

  // The staged install puts a file in place with the mode asked for.
  testkit::temp_dir work;
  testkit::write_file(work / "README", "read me\n", 0600);
  run_result copied =
      installed.run(install, {"-D", "-m", "644", work / "README", work / "doc/pkg/README"});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(read_file(work / "doc/pkg/README"), "read me\n");
  EXPECT_EQ(testkit::mode_of(work / "doc/pkg/README"), 0644u);
  EXPECT_EQ(testkit::mode_of(work / "doc/pkg"), 0755u);
}

// man finds each page by the installed name, with that name in the NAME
// line and the other program's installed name in SEE ALSO.
void expect_man_finds_pages(const build_tree &build, const staged_install &installed) {
  const std::string man = testkit::find_command("man");
  if (man.empty()) return;
  struct page_case {
    std::string page;
    std::string name_line;
    std::string see_also;
  };
  const std::string test = build.installed_name("test");
  const std::string install = build.installed_name("install");
  for (const page_case &c : {
           page_case{install, install + " - copy files into place", test + "(1)"},
           page_case{test, test + " - evaluate a conditional expression", install + "(1)"},
       }) {
    run_spec spec;
    spec.argv = {"man", "-P", "cat", c.page};
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C",
                "MANPATH=" + installed.staged("share/man"), "MANWIDTH=80"};
    run_result shown = testkit::run(man, spec);
    EXPECT_EQ(shown.status, 0) << c.page << ": " << shown.err;
    EXPECT_NE(shown.out.find(c.name_line), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("SEE ALSO\n       " + c.see_also), std::string::npos) << shown.out;
  }
}

TEST(Installation, TreeBelowTheBuildsPrefixAndAnother) {
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  ASSERT_EQ(build_setting("CMAKE_INSTALL_PREFIX").front(), '/');
  for (const std::string other_prefix : {"", "/opt/brindle"}) {
    SCOPED_TRACE("prefix " + (other_prefix.empty() ? "of the build" : other_prefix));
    staged_install installed(this_build, other_prefix);
    ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.out << installed.cmake.err;
    expect_installed_tree(this_build, installed);
  }
}

TEST(Installation, InstalledProgramsRunFromTheStagingTree) {
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  staged_install installed(this_build);
  ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.err;
  expect_programs_run(this_build, installed);
}

TEST(Installation, ManFindsTheInstalledPages) {
  if (testkit::find_command("man").empty()) GTEST_SKIP() << "man is not installed";
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  staged_install installed(this_build);
  ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.err;
  expect_man_finds_pages(this_build, installed);
}

// This source tree configured and built once more, as a user trying
// brindle beside the system's own programs would: with a program-name
// prefix and a suffix.  Only what an installation needs is built.
struct renamed_build {
  testkit::temp_dir dir;
  build_tree tree{dir / "build"};
  run_result configure, build;

  renamed_build(const std::string &prefix, const std::string &suffix) {
    run_spec spec;
    spec.timeout_seconds = 600;
    spec.argv = {"cmake", "-S", BRINDLE_SOURCE_DIR, "-B", tree.dir, "-G",
                 build_setting("CMAKE_GENERATOR"),
                 "-DCMAKE_MAKE_PROGRAM=" + build_setting("CMAKE_MAKE_PROGRAM"),
                 "-DCMAKE_C_COMPILER=" + build_setting("CMAKE_C_COMPILER"),
                 "-DCMAKE_CXX_COMPILER=" + build_setting("CMAKE_CXX_COMPILER"),
                 "-DCMAKE_BUILD_TYPE=" + build_setting("CMAKE_BUILD_TYPE"), "-DBRINDLE_TESTS=OFF",
                 // The catalogues this build made, so that the renamed
                 // programs can be seen to find them in their one domain.
                 "-DBRINDLE_LOCALEDIR=" + build_setting("BRINDLE_LOCALEDIR"),
                 "-DBRINDLE_PROGRAM_PREFIX=" + prefix, "-DBRINDLE_PROGRAM_SUFFIX=" + suffix};
    const std::string cmake = build_setting("CMAKE_COMMAND");
    configure = testkit::run(cmake, spec);
    if (configure.status != 0) return;
    spec.argv = {"cmake", "--build", tree.dir};
    build = testkit::run(cmake, spec);
  }
};

// The words a page sets in bold, as groff formats it for a terminal.
std::set<std::string> bold_words(const std::string &page) {
  testkit::formatted_page formatted =
      testkit::format_page(page, {"-Tascii", "-P-c", "-rLL=2000n", "-rHY=0"});
  std::set<std::string> words;
  std::string word;
  const std::string &text = formatted.text;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bold is overstruck: the character, a backspace, the character again.
    bool bold = at + 2 < text.size() && text[at + 1] == '\b' && text[at + 2] == text[at];
    if (bold && text[at] != ' ') {
      word += text[at];
      at += 2;
      continue;
    }
    if (!word.empty()) words.insert(word);
    word.clear();
    if (at + 2 < text.size() && text[at + 1] == '\b') at += 2;
  }
  if (!word.empty()) words.insert(word);
  return words;
}

TEST(Installation, UnderAProgramNamePrefixAndSuffix) {
  renamed_build renamed("b", "-2");
  ASSERT_EQ(renamed.configure.status, 0) << renamed.configure.out << renamed.configure.err;
  ASSERT_EQ(renamed.build.status, 0) << renamed.build.out << renamed.build.err;
  const build_tree &build = renamed.tree;
  ASSERT_EQ(build.installed_name("test"), "btest-2");
  ASSERT_EQ(build.installed_name("install"), "binstall-2");
  // The build tree keeps the plain names.
  EXPECT_TRUE(testkit::exists(build.built("test")));
  EXPECT_TRUE(testkit::exists(build.built("install")));

  staged_install installed(build, "/usr");
  ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.out << installed.cmake.err;
  {
    SCOPED_TRACE("the tree");
    expect_installed_tree(build, installed);
  }
  {
    SCOPED_TRACE("the programs");
    expect_programs_run(build, installed);
  }
  {
    SCOPED_TRACE("man");
    expect_man_finds_pages(build, installed);
  }

  // Every name the pages set in bold as a command is the installed one,
  // and the renamed pages format as cleanly as the sources.
  if (!testkit::find_command("groff").empty()) {
    for (const std::string page : {"btest-2", "binstall-2"}) {
      const std::string path = installed.staged("share/man/man1/" + page + ".1");
      std::set<std::string> bold = bold_words(path);
      EXPECT_TRUE(bold.count("btest-2") && bold.count("binstall-2")) << page;
      EXPECT_FALSE(bold.count("test") || bold.count("install")) << page;
      EXPECT_EQ(testkit::format_page(path, {"-ww", "-z"}).warnings, "") << page;
    }
  }

  // The renamed programs speak German from the catalogues of the one
  // domain.
  testkit::compiled_locales german({"de_DE.UTF-8"});
  if (!german.ok() || testkit::built_catalogue("de").empty()) return;
  run_result translated = installed.run("btest-2", {"x", "y"}, german.environment("de_DE.UTF-8"));
  EXPECT_EQ(translated.err, "btest-2: Argument erwartet\n");
}

}  // namespace
