// install refused by the file system on the way to a name: permission
// denied (as the unprivileged user), a component that is not a directory,
// a loop of symbolic links and a name too long, on the source, on the
// destination and on their directory components, in all three forms.
// Each is reported with the name and the system's text, ends with status
// 1, leaves the source as it was and installs nothing in its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using faults::install;
using faults::q;
using testkit::exists;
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

struct path_case {
  const char *name;
  bool unprivileged;
  // The arguments, given the fixture directory.
  std::function<std::vector<std::string>(const temp_dir &)> args;
  // The whole of standard error, given the fixture directory.
  std::function<std::string(const temp_dir &)> err;
  // Names that must not exist afterwards.
  std::vector<std::string> absent = {};
};

void PrintTo(const path_case &c, std::ostream *os) {
  *os << c.name;
}

std::vector<std::string> a(std::initializer_list<std::string> words) {
  return words;
}

const path_case path_cases[] = {
    // The source.
    {"source_unreadable",
     true,
     [](const temp_dir &d) {
       return a({d / "secret", d / "mine/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot open " + q(d / "secret") + " for reading: Permission denied");
     },
     {"mine/dst"}},
    {"source_directory_not_searchable",
     true,
     [](const temp_dir &d) {
       return a({d / "locked/src", d / "mine/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "locked/src") + ": Permission denied");
     },
     {"mine/dst"}},
    {"source_below_a_file",
     false,
     [](const temp_dir &d) {
       return a({d / "file/src", d / "dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "file/src") + ": Not a directory");
     },
     {"dst"}},
    {"source_link_loop",
     false,
     [](const temp_dir &d) {
       return a({d / "loop", d / "dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "loop") + ": Too many levels of symbolic links");
     },
     {"dst"}},
    {"source_directory_link_loop",
     false,
     [](const temp_dir &d) {
       return a({d / "loopdir/src", d / "dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "loopdir/src") +
                         ": Too many levels of symbolic links");
     },
     {"dst"}},
    {"source_name_too_long",
     false,
     [](const temp_dir &d) {
       return a({d / long_component, d / "dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / long_component) + ": File name too long");
     },
     {"dst"}},
    // The destination.
    {"destination_directory_not_writable",
     true,
     [](const temp_dir &d) {
       return a({d / "src", d / "ro/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot create regular file " + q(d / "ro/dst") + ": Permission denied");
     },
     {"ro/dst"}},
    {"destination_directory_not_searchable",
     true,
     [](const temp_dir &d) {
       return a({d / "src", d / "locked/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "locked/dst") + ": Permission denied");
     },
     {"locked/dst"}},
    {"destination_in_a_sticky_directory_owned_by_another", true,
     [](const temp_dir &d) {
       return a({d / "src", d / "sticky/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot remove " + q(d / "sticky/dst") + ": Operation not permitted");
     }},
    {"destination_below_a_file", false,
     [](const temp_dir &d) {
       return a({d / "src", d / "file/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "file/dst") + ": Not a directory");
     }},
    {"destination_link_loop", false,
     [](const temp_dir &d) {
       return a({d / "src", d / "loop"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "loop") + ": Too many levels of symbolic links");
     }},
    {"destination_directory_link_loop", false,
     [](const temp_dir &d) {
       return a({d / "src", d / "loopdir/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / "loopdir/dst") +
                         ": Too many levels of symbolic links");
     }},
    {"destination_name_too_long", false,
     [](const temp_dir &d) {
       return a({d / "src", d / long_component});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot stat " + q(d / long_component) + ": File name too long");
     }},
    // Leading directories (-D) and whole paths (-d).
    {"leading_directory_below_a_file", false,
     [](const temp_dir &d) {
       return a({"-D", d / "src", d / "file/sub/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic(q(d / "file") + " exists but is not a directory");
     }},
    {"leading_directory_not_writable",
     true,
     [](const temp_dir &d) {
       return a({"-D", d / "src", d / "ro/sub/dst"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot create directory " + q(d / "ro/sub") + ": Permission denied");
     },
     {"ro/sub"}},
    {"directory_path_through_a_link_loop", false,
     [](const temp_dir &d) {
       return a({"-d", d / "loopdir/sub"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot create directory " + q(d / "loopdir") + ": File exists");
     }},
    {"directory_path_name_too_long", false,
     [](const temp_dir &d) {
       return a({"-d", d / (long_component + "/sub")});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot create directory " + q(d / long_component) +
                         ": File name too long");
     }},
    {"directory_path_not_writable",
     true,
     [](const temp_dir &d) {
       return a({"-d", d / "ro/a/b"});
     },
     [](const temp_dir &d) {
       return diagnostic("cannot create directory " + q(d / "ro/a") + ": Permission denied");
     },
     {"ro/a"}},
};

class path_refused : public testing::TestWithParam<path_case> {};

TEST_P(path_refused, is_reported_and_changes_nothing) {
  const path_case &c = GetParam();
  if (c.unprivileged && !testkit::running_as_root()) GTEST_SKIP() << "needs root to drop to 65534";
  temp_dir dir;
  build_fixture(dir);
  testkit::run_spec spec;
  spec.unprivileged = c.unprivileged;
  auto r = install(c.args(dir), spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.err(dir));
  for (const std::string &name : c.absent) EXPECT_FALSE(exists(dir / name)) << name;
  EXPECT_EQ(read_file(dir / "src"), "source data\n");
  EXPECT_EQ(read_file(dir / "secret"), "private\n");
  EXPECT_EQ(read_file(dir / "file"), "plain file\n");
  EXPECT_EQ(read_file(dir / "sticky/dst"), "root's file\n");
}

INSTANTIATE_TEST_SUITE_P(install, path_refused, testing::ValuesIn(path_cases),
                         [](const testing::TestParamInfo<path_case> &info) {
                           return std::string(info.param.name);
                         });

// One refused source among several: the others are still installed.
TEST(path_refused_among_others, the_other_sources_are_installed) {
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
TEST(path_refused_beyond_the_name_limit, directories_are_made_files_refused) {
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
