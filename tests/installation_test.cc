// `cmake --install` into a staging directory (DESTDIR), as a packager runs
// it: the exact tree it makes, the programs run from there, and the manual
// pages found by man.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Every file and symbolic link below `root`, as paths relative to it, sorted.
void list_tree(const std::string &root, const std::string &below, std::vector<std::string> &out) {
  // A directory that cannot be opened adds no names, so in a comparison with the expected tree its
  // files show up as missing.
  DIR *dir = opendir((root + below).c_str());
  if (dir == nullptr) return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The walk starts with `below` empty and puts a slash before each name, so the results begin
    // with one: "" leads to "/opt", then "/opt/brindle". They therefore read like the absolute
    // paths that expected_tree() builds.
    std::string relative = below + "/" + name;
    // lstat does not follow links, so a symbolic link to a directory is listed as an entry and
    // never descended into.
    struct stat st = testkit::lstat_of(root + relative);
    if (S_ISDIR(st.st_mode))
      list_tree(root, relative, out);
    else
      out.push_back(relative);
  }
  closedir(dir);
}

// readdir promises no order. Sorting here and in expected_tree() lets the two vectors be compared
// with ==.
std::vector<std::string> tree_of(const std::string &root) {
  std::vector<std::string> files;
  list_tree(root, "", files);
  std::sort(files.begin(), files.end());
  return files;
}

// An installation of this build below a fresh staging directory.
struct staged_install {
  testkit::temp_dir stage;
  std::string prefix;  // as the programs will find it at run time
  // Only kept here, since gtest's ASSERT macros cannot be used in a constructor. Each test checks
  // the status before it looks at the tree.
  run_result cmake;

  // With an empty prefix the build's own (CMAKE_INSTALL_PREFIX) is used.
  explicit staged_install(const std::string &other_prefix = "") {
    run_spec spec;
    spec.argv = {"cmake", "--install", BRINDLE_BUILD_DIR};
    if (!other_prefix.empty()) {
      spec.argv.push_back("--prefix");
      spec.argv.push_back(other_prefix);
    }
    // DESTDIR goes in front of the absolute install paths, so nothing is written to the real
    // prefix. With stage /tmp/s and prefix /opt/brindle, a program lands in
    // /tmp/s/opt/brindle/bin.
    spec.env.push_back("DESTDIR=" + stage.path());
    prefix = other_prefix.empty() ? build_setting("CMAKE_INSTALL_PREFIX") : other_prefix;
    cmake = testkit::run(build_setting("CMAKE_COMMAND"), spec);
  }

  // A path below the prefix inside the staging directory.
  std::string staged(const std::string &below_prefix) const {
    // No slash is added between stage and prefix, because the prefix has to begin with one.
    return stage.path() + prefix + "/" + below_prefix;
  }
};

// cmake --install records what it installed in the build tree.
bool build_tree_writable() {
  return access(BRINDLE_BUILD_DIR, W_OK) == 0;
}
constexpr const char *read_only_build = "cmake --install writes its manifest into the build tree";

// Programs and pages move with `prefix`, but the catalogue directory takes no account of it: the
// catalogues are expected in the same place for either prefix.
std::vector<std::string> expected_tree(const std::string &prefix) {
  const std::string catalogues = testkit::catalogue_directory();
  std::vector<std::string> files = {
      prefix + "/bin/install",
      prefix + "/bin/test",
      prefix + "/share/man/man1/install.1",
      prefix + "/share/man/man1/test.1",
      catalogues + "/de/LC_MESSAGES/brindle.mo",
      catalogues + "/en@quot/LC_MESSAGES/brindle.mo",
  };
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Installation, TreeBelowTheBuildsPrefixAndAnother) {
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  ASSERT_EQ(build_setting("CMAKE_INSTALL_PREFIX").front(), '/');
  // The empty string selects the build's own prefix; the other is passed with --prefix.
  for (const std::string other_prefix : {"", "/opt/brindle"}) {
    SCOPED_TRACE("prefix " + (other_prefix.empty() ? "of the build" : other_prefix));
    // A new staging directory each round, so files of the first installation cannot turn up in the
    // second tree.
    staged_install installed(other_prefix);
    ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.out << installed.cmake.err;
    // Equality of the whole lists makes a surplus file fail just as a missing one does.
    EXPECT_EQ(tree_of(installed.stage.path()), expected_tree(installed.prefix));

    // What is installed is what was built, with the usual modes.
    for (const std::string program : {"test", "install"}) {
      const std::string path = installed.staged("bin/" + program);
      EXPECT_EQ(testkit::mode_of(path), 0755u) << path;
      // Compared byte for byte, so an install step that altered the binary, by stripping it or
      // rewriting its run path, would fail here.
      EXPECT_EQ(read_file(path), read_file(testkit::program_path(program))) << path;
      const std::string page = installed.staged("share/man/man1/" + program + ".1");
      EXPECT_EQ(testkit::mode_of(page), 0644u) << page;
      EXPECT_EQ(read_file(page), read_file(testkit::manual_page_path(program)));
    }
    for (const char *language : {"de", "en@quot"}) {
      // Built without staged(), which would put the prefix in front of a directory that does not
      // depend on it.
      const std::string path = installed.stage.path() + testkit::catalogue_directory() + "/" +
                               language + "/LC_MESSAGES/brindle.mo";
      EXPECT_EQ(testkit::mode_of(path), 0644u) << path;
      EXPECT_EQ(read_file(path), read_file(testkit::compiled_catalogue(language))) << path;
    }
  }
}

TEST(Installation, InstalledProgramsRunFromTheStagingTree) {
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  staged_install installed;
  ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.err;
  const std::string test = installed.staged("bin/test");
  const std::string install = installed.staged("bin/install");
  // `args` includes argv[0], so the name a program is given is separate from the path it is run
  // from.
  auto run = [](const std::string &path, std::vector<std::string> args) {
    run_spec spec;
    spec.argv = std::move(args);
    return testkit::run(path, spec);
  };

  EXPECT_EQ(run(test, {"test", "-x", install, "-a", "-f", test}).status, 0);
  EXPECT_EQ(run(test, {"test", "-d", test}).status, 1);
  EXPECT_EQ(run(test, {"test", "x", "y"}).err, "test: argument expected\n");

  run_result version = run(install, {"install", "--version"});
  EXPECT_EQ(version.status, 0);
  // Only the first line counts; without a newline, find() gives npos and substr() takes the whole
  // output.
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
            "install (brindle) " + build_setting("BRINDLE_VERSION"));

  // The staged install puts a file in place with the mode asked for.
  testkit::temp_dir work;
  // The source has mode 0600, so 0644 on the copy can only come from -m, not from the source.
  testkit::write_file(work / "README", "read me\n", 0600);
  run_result copied =
      run(install, {"install", "-D", "-m", "644", work / "README", work / "doc/pkg/README"});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(read_file(work / "doc/pkg/README"), "read me\n");
  EXPECT_EQ(testkit::mode_of(work / "doc/pkg/README"), 0644u);
  // -m applies to the file alone: the parent that -D makes has 0755, not 0644.
  EXPECT_EQ(testkit::mode_of(work / "doc/pkg"), 0755u);
}

TEST(Installation, ManFindsTheInstalledPages) {
  const std::string man = testkit::find_command("man");
  if (man.empty()) GTEST_SKIP() << "man is not installed";
  if (!build_tree_writable()) GTEST_SKIP() << read_only_build;
  staged_install installed;
  ASSERT_EQ(installed.cmake.status, 0) << installed.cmake.err;
  struct page_case {
    const char *page;
    const char *name_line;
  };
  for (const page_case &c : {page_case{"install", "install - copy files into place"},
                             page_case{"test", "test - evaluate a conditional expression"}}) {
    run_spec spec;
    // With cat as the pager the page goes straight to standard output and nothing waits for a key.
    spec.argv = {"man", "-P", "cat", c.page};
    // MANPATH points man at the staged pages, LC_ALL=C keeps the language fixed, and a width of 80
    // leaves room for each expected name line unbroken.
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C",
                "MANPATH=" + installed.staged("share/man"), "MANWIDTH=80"};
    run_result shown = testkit::run(man, spec);
    EXPECT_EQ(shown.status, 0) << c.page << ": " << shown.err;
    EXPECT_NE(shown.out.find(c.name_line), std::string::npos) << shown.out;
  }
}

}  // namespace
