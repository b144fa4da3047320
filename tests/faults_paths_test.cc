// install refused by the file system on the way to a name: permission
// denied (as the unprivileged user), a component that is not a directory,
// a loop of symbolic links and a name too long, on the source, on the
// destination and on their directory components, in all three forms.
// Each is reported with the name and the system's text, ends with status
// 1, leaves the source as it was and installs nothing in its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using faults::install;
using testkit::exists;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

const std::string long_component(300, 'n');

// The fixture every case starts from, all made by root:
//   src            a readable file          secret   a file nobody else may read
//   file           a regular file           locked/  a directory only root may enter
//   ro/            a directory only root may write, everybody may enter
//   loop           a link to itself         loopdir  a link to loopdir2, which links back
//   mine/          a directory of the unprivileged user
//   sticky/        a world-writable sticky directory holding root's file "dst"
void build_fixture(const temp_dir &dir) {
  write_file(dir / "src", "source data\n");
  write_file(dir / "secret", "private\n", 0600);
  write_file(dir / "file", "plain file\n");
  testkit::make_dir(dir / "locked", 0700);
  write_file(dir / "locked/src", "locked away\n");
  testkit::make_dir(dir / "ro", 0755);
  testkit::make_symlink("loop", dir / "loop");
  testkit::make_symlink("loopdir2", dir / "loopdir");
  testkit::make_symlink("loopdir", dir / "loopdir2");
  testkit::make_dir(dir / "mine", 0755);
  testkit::give_to_unprivileged(dir / "mine");
  testkit::make_dir(dir / "sticky", 01777);
  write_file(dir / "sticky/dst", "root's file\n");
}

// The arguments name entries of the fixture (words that begin with a dash
// are options), and so does the quoted name in the expected diagnostic,
// the whole of standard error.
struct path_case {
  const char *name;
  bool unprivileged;
  std::vector<std::string> args;
  std::string err;
  // Names that must not exist afterwards.
  std::vector<std::string> absent = {};
};

void PrintTo(const path_case &c, std::ostream *os) {
  *os << c.name;
}

const std::string loop = ": Too many levels of symbolic links";

const path_case path_cases[] = {
    // The source.
    {"source_unreadable",
     true,
     {"secret", "mine/dst"},
     "cannot open `secret' for reading: Permission denied",
     {"mine/dst"}},
    {"source_directory_not_searchable",
     true,
     {"locked/src", "mine/dst"},
     "cannot stat `locked/src': Permission denied",
     {"mine/dst"}},
    {"source_below_a_file",
     false,
     {"file/src", "dst"},
     "cannot stat `file/src': Not a directory",
     {"dst"}},
    {"source_link_loop", false, {"loop", "dst"}, "cannot stat `loop'" + loop, {"dst"}},
    {"source_directory_link_loop",
     false,
     {"loopdir/src", "dst"},
     "cannot stat `loopdir/src'" + loop,
     {"dst"}},
    {"source_name_too_long",
     false,
     {long_component, "dst"},
     "cannot stat `" + long_component + "': File name too long",
     {"dst"}},
    // The destination.
    {"destination_directory_not_writable",
     true,
     {"src", "ro/dst"},
     "cannot create regular file `ro/dst': Permission denied",
     {"ro/dst"}},
    {"destination_directory_not_searchable",
     true,
     {"src", "locked/dst"},
     "cannot stat `locked/dst': Permission denied",
     {"locked/dst"}},
    {"destination_in_a_sticky_directory_owned_by_another",
     true,
     {"src", "sticky/dst"},
     "cannot remove `sticky/dst': Operation not permitted"},
    {"destination_below_a_file",
     false,
     {"src", "file/dst"},
     "cannot stat `file/dst': Not a directory"},
    {"destination_directory_link_loop",
     false,
     {"src", "loopdir/dst"},
     "cannot stat `loopdir/dst'" + loop},
    {"destination_name_too_long",
     false,
     {"src", long_component},
     "cannot stat `" + long_component + "': File name too long"},
    // Leading directories (-D) and whole paths (-d).
    {"leading_directory_is_a_file",
     false,
     {"-D", "src", "file/dst"},
     "`file' exists but is not a directory"},
    {"leading_directory_is_a_file_unprivileged",
     true,
     {"-D", "src", "file/dst"},
     "`file' exists but is not a directory"},
    {"leading_directory_below_a_file",
     false,
     {"-D", "src", "file/sub/dst"},
     "`file' exists but is not a directory"},
    {"leading_directory_not_writable",
     true,
     {"-D", "src", "ro/sub/dst"},
     "cannot create directory `ro/sub': Permission denied",
     {"ro/sub"}},
    {"directory_path_through_a_link_loop",
     false,
     {"-d", "loopdir/sub"},
     "cannot create directory `loopdir': File exists"},
    {"directory_path_name_too_long",
     false,
     {"-d", long_component + "/sub"},
     "cannot create directory `" + long_component + "': File name too long"},
    {"directory_path_not_writable",
     true,
     {"-d", "ro/a/b"},
     "cannot create directory `ro/a': Permission denied",
     {"ro/a"}},
};

class PathRefused : public testing::TestWithParam<path_case> {};

TEST_P(PathRefused, IsReportedAndChangesNothing) {
  const path_case &c = GetParam();
  if (c.unprivileged && !testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to 65534";
  temp_dir dir;
  build_fixture(dir);
  testkit::run_spec spec;
  spec.unprivileged = c.unprivileged;
  std::vector<std::string> args;
  for (const std::string &word : c.args) args.push_back(word[0] == '-' ? word : dir / word);
  std::string err = c.err;
  err.insert(err.find('`') + 1, dir.path() + "/");
  auto r = install(args, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic(err));
  for (const std::string &name : c.absent) EXPECT_FALSE(exists(dir / name)) << name;
  EXPECT_EQ(read_file(dir / "src"), "source data\n");
  EXPECT_EQ(read_file(dir / "secret"), "private\n");
  EXPECT_EQ(read_file(dir / "file"), "plain file\n");
  EXPECT_EQ(testkit::mode_of(dir / "file"), 0644u);
  EXPECT_EQ(read_file(dir / "sticky/dst"), "root's file\n");
}

INSTANTIATE_TEST_SUITE_P(Install, PathRefused, testing::ValuesIn(path_cases),
                         testkit::case_name<path_case>);

// One refused source among several: the others are still installed.
TEST(PathRefusedAmongOthers, TheOtherSourcesAreInstalled) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to 65534";
  temp_dir dir;
  build_fixture(dir);
  write_file(dir / "second", "second\n");
  testkit::run_spec spec;
  spec.unprivileged = true;
  auto r = install({dir / "src", dir / "secret", dir / "loop", dir / "second", dir / "mine"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      diagnostic("cannot open " + q(dir / "secret") + " for reading: Permission denied") +
          diagnostic("cannot stat " + q(dir / "loop") + ": Too many levels of symbolic links"));
  EXPECT_EQ(read_file(dir / "mine/src"), "source data\n");
  EXPECT_EQ(read_file(dir / "mine/second"), "second\n");
  EXPECT_FALSE(exists(dir / "mine/secret"));
  EXPECT_FALSE(exists(dir / "mine/loop"));
}

// A path longer than the system's limit on whole names is made one
// component at a time; a file cannot then be installed under it by its
// whole name.
TEST(PathRefusedBeyondTheNameLimit, DirectoriesAreMadeFilesRefused) {
  temp_dir dir;
  write_file(dir / "src", "data");
  std::string deep = dir.path();
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
  auto made = install({"-d", deep});
  EXPECT_EQ(made.status, 0) << made.err;
  auto r = install({dir / "src", deep + "/dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("cannot stat " + q(deep + "/dst") + ": File name too long"));
}

}  // namespace
