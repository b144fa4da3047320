// A package's "make install" into a staging tree, as a build system runs
// it: directories, data files, leading directories, a stripped program;
// then a second run with backups.  Checked file by file.
#include <gtest/gtest.h>

#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::mode_of;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// Builds a small package in a temporary directory and installs it into a staging tree three times:
// plainly, with simple backups, then with numbered ones. The constructor makes the sources once,
// and the test body creates the doc directory before the first install_all, because one step puts
// two files there. Each later run works on the tree the previous one left, so the checks between
// runs depend on their order.
struct staged_package {
  temp_dir dir;
  // Members are initialised in declaration order, so dir has to stay above this one.
  std::string destdir = dir / "stage";
  // Stays empty when the compile fails, which the test body turns into a skip.
  std::string prog;

  staged_package() {
    testkit::make_dir(dir / "build");
    write_file(dir / "build/tool.1", ".TH TOOL 1\n");
    write_file(dir / "build/tool.conf", "verbose = no\n", 0600);
    write_file(dir / "build/README", "read me\n");
    write_file(dir / "build/prog.c", "int main(void) { return 7; }\n");
    // The -g adds debug information, giving strip something to remove for the later size
    // comparison.
    std::string command = "cc -g -o '" + dir / "build/tool" + "' '" + dir / "build/prog.c" + "'";
    if (std::system(command.c_str()) == 0) prog = dir / "build/tool";
  }

  // The recipe's steps, each one install run; stops at the first failure.
  void install_all(const std::vector<std::string> &extra) {
    const std::string prefix = destdir + "/usr/local";
    // README is installed twice per run, by the third and fourth steps, so with backups on its
    // second copy replaces one made moments before. The files under bin and etc/tool are installed
    // once per run.
    const std::vector<std::vector<std::string>> steps = {
        {"-d", prefix + "/bin", prefix + "/share/man/man1", destdir + "/etc/tool"},
        {"-m", "644", "tool.1", prefix + "/share/man/man1"},
        {"-m", "644", "README", "tool.1", prefix + "/share/doc/tool/"},
        {"-D", "-m", "644", "README", prefix + "/share/doc/tool/README"},
        {"-D", "-m", "600", "tool.conf", destdir + "/etc/tool/tool.conf"},
        {"-s", "-m", "755", "tool", prefix + "/bin"},
    };
    // Each step is copied because the extra options are put in front of it; the destination stays
    // last, for the failure message.
    for (auto step : steps) {
      step.insert(step.begin(), extra.begin(), extra.end());
      auto r = install(step, in_dir(dir / "build"));
      // A fatal assertion returns from this function only, which must therefore be void; the
      // calling test carries on.
      ASSERT_EQ(r.status, 0) << step.back() << ": " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
};

TEST(InstallStaged, MakeInstallIntoADestdirThenAgainWithBackups) {
  staged_package package;
  if (package.prog.empty()) GTEST_SKIP() << "no C compiler";
  const std::string usr = package.destdir + "/usr/local";

  // The doc directory does not exist yet, so the step that installs two
  // files into it fails; a recipe creates it first.
  auto r = install({"-m", "644", "README", "tool.1", usr + "/share/doc/tool/"},
                   in_dir(package.dir / "build"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: installing multiple files, but last argument, `" + usr +
                       "/share/doc/tool/' is not a directory\n" + usage_hint);
  // Also makes the missing parents, including the staging root itself.
  r = install({"-d", usr + "/share/doc/tool"}, in_dir(package.dir / "build"));
  ASSERT_EQ(r.status, 0) << r.err;

  package.install_all({});
  struct expected_file {
    std::string path;
    std::string content;
    mode_t mode;
  };
  const expected_file files[] = {
      {"/usr/local/share/man/man1/tool.1", ".TH TOOL 1\n", 0644},
      {"/usr/local/share/doc/tool/README", "read me\n", 0644},
      {"/usr/local/share/doc/tool/tool.1", ".TH TOOL 1\n", 0644},
      {"/etc/tool/tool.conf", "verbose = no\n", 0600},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_file(package.destdir + f.path), f.content);
    EXPECT_EQ(mode_of(package.destdir + f.path), f.mode);
  }
  // The empty string stands for the staging root.
  for (const char *d : {"", "/usr", "/usr/local", "/usr/local/bin", "/usr/local/share",
                        "/usr/local/share/man", "/usr/local/share/man/man1", "/etc", "/etc/tool",
                        "/usr/local/share/doc", "/usr/local/share/doc/tool"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(S_ISDIR(testkit::lstat_of(package.destdir + d).st_mode));
    EXPECT_EQ(mode_of(package.destdir + d), 0755u);
  }
  EXPECT_EQ(entries(usr + "/bin"), std::vector<std::string>{"tool"});
  EXPECT_EQ(entries(usr + "/share/doc/tool"), (std::vector<std::string>{"README", "tool.1"}));
  EXPECT_EQ(mode_of(usr + "/bin/tool"), 0755u);
  std::string stripped = read_file(usr + "/bin/tool");
  EXPECT_LT(stripped.size(), read_file(package.prog).size());
  // system() gives a wait status, so the program's return value of 7 has to be extracted from it.
  EXPECT_EQ(WEXITSTATUS(std::system((usr + "/bin/tool").c_str())), 7);

  // The second run, after a rebuild, keeps what it replaces.
  write_file(package.dir / "build/tool.1", ".TH TOOL 1 \"second\"\n");
  package.install_all({"-b"});
  EXPECT_EQ(read_file(usr + "/share/man/man1/tool.1"), ".TH TOOL 1 \"second\"\n");
  // Only tool.1 changed in the build directory, so this pair shows which content went where: new
  // under the name, old in the backup.
  EXPECT_EQ(read_file(usr + "/share/man/man1/tool.1~"), ".TH TOOL 1\n");
  EXPECT_EQ(mode_of(usr + "/share/man/man1/tool.1~"), 0644u);
  // Comparing the whole listing also catches any stray temporary file.
  EXPECT_EQ(entries(usr + "/share/man/man1"), (std::vector<std::string>{"tool.1", "tool.1~"}));
  EXPECT_EQ(entries(usr + "/share/doc/tool"),
            (std::vector<std::string>{"README", "README~", "tool.1", "tool.1~"}));
  EXPECT_EQ(entries(package.destdir + "/etc/tool"),
            (std::vector<std::string>{"tool.conf", "tool.conf~"}));
  // The backup of a private file has to stay private.
  EXPECT_EQ(mode_of(package.destdir + "/etc/tool/tool.conf~"), 0600u);
  EXPECT_EQ(entries(usr + "/bin"), (std::vector<std::string>{"tool", "tool~"}));
  // The backup is the stripped file the first run installed, not the larger one in the build
  // directory.
  EXPECT_EQ(read_file(usr + "/bin/tool~"), stripped);

  // And a third with numbered backups beside the simple ones.
  package.install_all({"--backup=numbered"});
  // The simple backup from the second run survives, and numbering starts at 1 beside it. In byte
  // order '.' sorts before '~', hence tool.~1~ ahead of tool~.
  EXPECT_EQ(entries(usr + "/bin"), (std::vector<std::string>{"tool", "tool.~1~", "tool~"}));
  EXPECT_EQ(entries(package.destdir + "/etc/tool"),
            (std::vector<std::string>{"tool.conf", "tool.conf.~1~", "tool.conf~"}));
}

}  // namespace
