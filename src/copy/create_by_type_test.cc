// Making the destination by the source's type: trees, links instead of
// copies, FIFOs, device and socket nodes, and copies of symbolic links.
#include "copy/create_by_type.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "copy/attributes.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using engine_test::install_settings;
using engine_test::run_copy;
using engine_test::run_options;
using engine_test::tree_settings;
using engine_test::unprivileged;
using testkit::exists;
using testkit::make_socket;
using testkit::q;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// The other options keep their defaults. Relative names given to run_copy, such as "f" or
// "sub/link", are then meant from `cwd`, which is also the directory the symbolic link tests call
// the working directory.
run_options in_directory(const std::string &cwd) {
  run_options options;
  options.cwd = cwd;
  return options;
}

// readdir also returns "." and "..", so an empty directory gives a set of two and one that cannot
// be opened gives an empty set. Checks for size 2 below thus prove both that the directory is
// there and that nothing was put in it.
std::set<std::string> names_in(const std::string &directory) {
  std::set<std::string> names;
  DIR *stream = opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (const dirent *entry = readdir(stream)) names.insert(entry->d_name);
  closedir(stream);
  return names;
}

// readlink writes no terminating null and returns the number of bytes, so the buffer is cut to
// that count. A failure, for instance on a path that is not a link, gives "", which no expected
// target below equals.
std::string link_text(const std::string &path) {
  std::string text(4096, '\0');
  ssize_t n = readlink(path.c_str(), text.data(), text.size());
  text.resize(n < 0 ? 0 : n);
  return text;
}

TEST(AmongAncestors, MatchesInodeAndDeviceAnywhereInTheChain) {
  // Each entry points to the directory enclosing it, and a search is handed the innermost one. The
  // entries are linked by address, so an outer entry has to outlive those inside it, as the order
  // of declaration here ensures.
  const ancestor_entry top{nullptr, 10, 1};
  const ancestor_entry middle{&top, 20, 1};
  const ancestor_entry inner{&middle, 30, 2};
  struct stat st {};
  struct case_ {
    ino_t inode;
    dev_t device;
    const ancestor_entry *chain;
    bool expected;
  };
  // Inode and device have to match in the same entry: 10 belongs to device 1 and 30 to device 2,
  // so the pairs (10, 2) and (30, 1) fail although each number occurs in the chain. The last row
  // starts at `middle` and looks outward, so `inner` is not found; a null chain matches nothing.
  const case_ cases[] = {
      {10, 1, &inner, true},   {30, 2, &inner, true},   {20, 1, &inner, true},
      {10, 2, &inner, false},  {30, 1, &inner, false},  {40, 1, &inner, false},
      {10, 1, nullptr, false}, {30, 2, &middle, false},
  };
  for (const case_ &c : cases) {
    st.st_ino = c.inode;
    st.st_dev = c.device;
    EXPECT_EQ(among_ancestors(st, c.chain), c.expected) << c.inode << " " << c.device;
  }
}

TEST(ReadLinkTarget, ReadsTargetsOfEveryLengthExactly) {
  temp_dir dir;
  // The lengths include one below, at and one above both 128 and 256, where a growing buffer could
  // easily lose or gain a byte. 4095 is the longest target Linux takes, its limit of 4096 counting
  // the final null.
  for (std::size_t length : {1, 127, 128, 129, 255, 256, 257, 1000, 4095}) {
    std::string target(length, 'x');
    // Slashes at indexes 0, 7, 14 and so on make the target a path of six-letter parts, so a
    // shifted or repeated piece would show in the comparison. Length 1 becomes just "/".
    for (std::size_t i = 0; i < length; i += 7) target[i] = '/';
    std::string name = (dir / "l") + std::to_string(length);
    testkit::make_symlink(target, name);
    char *read = read_link_target(name.c_str());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), target) << length;
    std::free(read);
  }
}

TEST(ReadLinkTarget, NotALinkKeepsTheError) {
  temp_dir dir;
  write_file(dir / "f", "");
  // Clearing errno first means that the EINVAL checked below was set by this call and is not left
  // from earlier work. readlink gives EINVAL for a file that is no link and ENOENT for a missing
  // name.
  errno = 0;
  EXPECT_EQ(read_link_target((dir / "f").c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_link_target((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CopyTree, EveryNameButDotAndDotDotIsCopied) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  // These names would be lost by a filter that looked just at the leading dots instead of
  // comparing with "." and ".." in full. Each file holds its own name, so contents that ended up
  // under another name can be noticed.
  for (const char *name : {".a", "..b", "...", "c", ". x"}) write_file(dir / "d/" + name, name);
  testkit::make_dir(dir / "d/.sub");
  write_file(dir / "d/.sub/..z", "deep");
  copy_settings co = tree_settings();
  co.announce_actions = 1;
  auto run = run_copy(co, dir / "d", dir / "e");
  ASSERT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(names_in(dir / "e"),
            (std::set<std::string>{".", "..", ".a", "..b", "...", "c", ". x", ".sub"}));
  EXPECT_EQ(read_file(dir / "e/..b"), "..b");
  EXPECT_EQ(read_file(dir / "e/.sub/..z"), "deep");
  // A new directory is announced before its contents, so the first line of output has to be the
  // top-level pair.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), q(dir / "d") + " -> " + q(dir / "e") + "\n");
  // Eight lines: the top directory, its five files, .sub and the one file inside .sub.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 8);
}

TEST(CopyTree, EmptyDirectory) {
  temp_dir dir;
  testkit::make_dir(dir / "d", 0750);
  auto run = run_copy(tree_settings(), dir / "d", dir / "e");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(names_in(dir / "e").size(), 2u);
  EXPECT_EQ(testkit::mode_of(dir / "e"), 0750u);
}

TEST(CopyTree, DirectoryThatCannotBeMade) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  // The parent "missing" does not exist, so making the directory fails with ENOENT. The whole
  // error text is compared, so this one line has to be all that is said about the tree.
  auto run = run_copy(tree_settings(), dir / "d", dir / "missing/e");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: cannot create directory " + q(dir / "missing/e") +
                         ": No such file or directory\n");
}

TEST(CopyTree, CycleThroughASymbolicLinkIsRefused) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/f", "data");
  // With links followed, d/loop reads as d itself, which is already being copied. Unless that is
  // recognised, the copy would enter the same directory again through loop/loop and so on.
  testkit::make_symlink(".", dir / "d/loop");
  copy_settings co = tree_settings();
  co.link_following = FOLLOW_ALWAYS;
  co.status_reader = status_follow;
  auto run = run_copy(co, dir / "d", dir / "e");
  EXPECT_EQ(run.result(), 1);
  // The message is worded in destination names: d already has the copy e, so e/loop could only be
  // a second name for that directory, which is refused. The refusal costs just this entry, and f
  // beside it still arrives.
  EXPECT_EQ(run.err, "install: will not create hard link " + q(dir / "e/loop") + " to directory " +
                         q(dir / "e") + "\n");
  EXPECT_EQ(read_file(dir / "e/f"), "data");
  EXPECT_FALSE(exists(dir / "e/loop"));
}

TEST(CopyTree, LinksBelowAFollowedArgumentAreCopiedAsLinks) {
  temp_dir dir;
  testkit::make_dir(dir / "real");
  write_file(dir / "real/f", "data");
  testkit::make_symlink(".", dir / "real/loop");
  testkit::make_symlink("real", dir / "top");
  // "top" is read through the link and so becomes a real directory, while "loop" inside it has to
  // arrive as a link with the text ".". Following therefore has to stop below the argument, even
  // though the status reader is set to follow at the start.
  copy_settings co = tree_settings();
  co.link_following = FOLLOW_ARGUMENTS;
  co.status_reader = status_follow;
  auto run = run_copy(co, dir / "top", dir / "e");
  ASSERT_EQ(run.result(), 0) << run.err;
  EXPECT_TRUE(S_ISDIR(testkit::lstat_of(dir / "e").st_mode));
  EXPECT_EQ(link_text(dir / "e/loop"), ".");
  EXPECT_EQ(read_file(dir / "e/f"), "data");
}

TEST(CopyTree, HardLinksInsideTheTreeAreKept) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  testkit::make_dir(dir / "d/sub");
  write_file(dir / "d/a", "shared");
  // The two names lie in different directories, so what is remembered about files already copied
  // has to last from one directory to the next. The file "alone" guards against the opposite
  // error, linking files that are unrelated; its link count has to stay 1.
  ASSERT_EQ(link((dir / "d/a").c_str(), (dir / "d/sub/b").c_str()), 0);
  write_file(dir / "d/alone", "alone");
  copy_settings co = tree_settings();
  co.keep_hard_links = 1;
  auto run = run_copy(co, dir / "d", dir / "e");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(testkit::lstat_of(dir / "e/a").st_ino, testkit::lstat_of(dir / "e/sub/b").st_ino);
  EXPECT_EQ(testkit::lstat_of(dir / "e/a").st_nlink, 2u);
  EXPECT_EQ(testkit::lstat_of(dir / "e/alone").st_nlink, 1u);
  EXPECT_EQ(read_file(dir / "e/sub/b"), "shared");

  co.keep_hard_links = 0;
  auto apart = run_copy(co, dir / "d", dir / "f");
  EXPECT_EQ(apart.result(), 0) << apart.err;
  EXPECT_NE(testkit::lstat_of(dir / "f/a").st_ino, testkit::lstat_of(dir / "f/sub/b").st_ino);
}

TEST(CopyTree, CopyIntoItselfNamesTheTopLevelPair) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/f", "data");
  // The destination lies inside the source, so d/sub may itself turn up as an entry of d while it
  // is being filled. Without a stop, this would make d/sub/sub and deeper levels.
  auto run = run_copy(tree_settings(), dir / "d", dir / "d/sub");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.calls[0].nested_in_self, 1);
  EXPECT_EQ(run.err, "install: cannot copy a directory, " + q(dir / "d") + ", into itself, " +
                         q(dir / "d/sub") + "\n");
  // The failure takes back nothing: f has been copied into d/sub, and just the nested level is
  // left out.
  EXPECT_EQ(read_file(dir / "d/sub/f"), "data");
  EXPECT_FALSE(exists(dir / "d/sub/sub"));
}

TEST(CopyTree, UnreadableEntriesFailAloneForAnOrdinaryUser) {
  // Root is needed to make entries that belong to root and then run the engine as another user.
  // For root itself modes such as 0000 do not prevent reading, as the last part of the test relies
  // on.
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/a", "a");
  write_file(dir / "d/secret", "secret", 0000);
  testkit::make_dir(dir / "d/locked");
  write_file(dir / "d/locked/x", "x");
  chmod((dir / "d/locked").c_str(), 0000);
  write_file(dir / "d/z", "z");
  testkit::make_dir(dir / "out", 0777);

  auto as_user = run_copy(tree_settings(), dir / "d", dir / "out/e", unprivileged());
  EXPECT_EQ(as_user.result(), 1);
  EXPECT_NE(as_user.err.find("install: cannot open " + q(dir / "d/secret") +
                             " for reading: Permission denied\n"),
            std::string::npos)
      << as_user.err;
  EXPECT_NE(
      as_user.err.find("install: cannot access " + q(dir / "d/locked") + ": Permission denied\n"),
      std::string::npos)
      << as_user.err;
  // One line for each of the two unreadable entries. The file x inside the locked directory gets
  // no message of its own, and a and z on either side are still copied.
  EXPECT_EQ(std::count(as_user.err.begin(), as_user.err.end(), '\n'), 2);
  EXPECT_EQ(read_file(dir / "out/e/a"), "a");
  EXPECT_EQ(read_file(dir / "out/e/z"), "z");
  // The directory that could not be read is made, empty, with its mode.
  EXPECT_EQ(names_in(dir / "out/e/locked").size(), 2u);  // "." and ".." only
  EXPECT_EQ(testkit::mode_of(dir / "out/e/locked"), 0000u);

  auto as_root = run_copy(tree_settings(), dir / "d", dir / "out/r");
  EXPECT_EQ(as_root.result(), 0) << as_root.err;
  EXPECT_EQ(read_file(dir / "out/r/secret"), "secret");
  chmod((dir / "out/r/locked").c_str(), 0700);
  EXPECT_EQ(read_file(dir / "out/r/locked/x"), "x");
}

TEST(CopyTree, NewDirectoryIsOpenedForItsOwnerThenRestored) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/f", "data");
  testkit::make_dir(dir / "d/inner");
  write_file(dir / "d/inner/g", "deeper");
  // The modes are taken away after filling. 0555 denies writing even to the owner, so an ordinary
  // user could put neither f nor inner/g into directories created with that mode; they need owner
  // access while being filled and get 0555 afterwards.
  chmod((dir / "d/inner").c_str(), 0555);
  chmod((dir / "d").c_str(), 0555);
  testkit::make_dir(dir / "out", 0777);

  // Root may write into a 0555 directory anyway, so the pass as an ordinary user is the one that
  // shows the temporary owner access working. The root pass checks that the final modes come out
  // the same.
  for (bool as_user : {false, true}) {
    if (as_user && !testkit::running_as_root()) continue;
    std::string to = dir / (as_user ? "out/user" : "out/root");
    auto run = run_copy(tree_settings(), dir / "d", to, as_user ? unprivileged() : run_options{});
    EXPECT_EQ(run.result(), 0) << run.err;
    EXPECT_EQ(testkit::mode_of(to), 0555u);
    EXPECT_EQ(testkit::mode_of(to + "/inner"), 0555u);
    EXPECT_EQ(read_file(to + "/f"), "data");
    EXPECT_EQ(read_file(to + "/inner/g"), "deeper");
  }

  // A fixed mode decides instead.
  copy_settings fixed = tree_settings();
  fixed.apply_fixed_mode = 1;
  fixed.fixed_mode = 0750;
  auto run = run_copy(fixed, dir / "d", dir / "out/fixed");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(testkit::mode_of(dir / "out/fixed"), 0750u);
}

TEST(CopyTree, ExistingDirectoryIsMergedAndKeepsItsMode) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  write_file(dir / "d/f", "data");
  chmod((dir / "d").c_str(), 0555);
  // The modes differ on purpose: had the source's mode been applied to the existing directory, it
  // would end as 0555 instead of 0711.
  testkit::make_dir(dir / "e", 0711);
  write_file(dir / "e/old", "old");
  copy_settings co = tree_settings();
  co.announce_actions = 1;
  auto run = run_copy(co, dir / "d", dir / "e");
  EXPECT_EQ(run.result(), 0) << run.err;
  // Just the file is announced. The directory e was already there, so no line is printed for it,
  // unlike in the test where the top directory is new.
  EXPECT_EQ(run.out, q(dir / "d/f") + " -> " + q(dir / "e/f") + "\n");
  EXPECT_EQ(testkit::mode_of(dir / "e"), 0711u);
  EXPECT_EQ(read_file(dir / "e/old"), "old");
  EXPECT_EQ(read_file(dir / "e/f"), "data");
}

TEST(CopyTree, SameDeviceOnlyLeavesMountPointsEmpty) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "src");
  write_file(dir / "src/f", "data");
  testkit::make_dir(dir / "src/mnt");
  testkit::scoped_tmpfs fs(dir / "src/mnt");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  // Written after the mount, so the file lies on the tmpfs. Written earlier, it would be hidden
  // beneath the mount and the copy could not find it in any case.
  write_file(dir / "src/mnt/inside", "other device");

  copy_settings co = tree_settings();
  co.same_device_only = 1;
  co.announce_actions = 1;
  auto run = run_copy(co, dir / "src", dir / "dst");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(read_file(dir / "dst/f"), "data");
  EXPECT_TRUE(S_ISDIR(testkit::lstat_of(dir / "dst/mnt").st_mode));
  EXPECT_EQ(names_in(dir / "dst/mnt").size(), 2u);
  EXPECT_NE(run.out.find(q(dir / "src/mnt") + " -> " + q(dir / "dst/mnt") + "\n"),
            std::string::npos);

  // The top-level argument itself is always filled.
  auto top = run_copy(co, dir / "src/mnt", dir / "mnt_copy");
  EXPECT_EQ(top.result(), 0) << top.err;
  EXPECT_EQ(read_file(dir / "mnt_copy/inside"), "other device");

  co.same_device_only = 0;
  auto whole = run_copy(co, dir / "src", dir / "whole");
  EXPECT_EQ(whole.result(), 0) << whole.err;
  EXPECT_EQ(read_file(dir / "whole/mnt/inside"), "other device");
}

TEST(SymlinkInstead, RelativeSourcesOnlyInTheWorkingDirectory) {
  temp_dir dir;
  write_file(dir / "f", "data", 0644);
  testkit::make_dir(dir / "sub");
  copy_settings co = install_settings();
  co.symlink_instead = 1;

  auto here = run_copy(co, "f", "link", in_directory(dir.path()));
  EXPECT_EQ(here.result(), 0) << here.err;
  EXPECT_EQ(link_text(dir / "link"), "f");
  // No attribute step: the fixed mode did not reach the file through the link.
  EXPECT_EQ(testkit::mode_of(dir / "f"), 0644u);

  // The working directory under another name is still the working directory.
  auto same_dir = run_copy(co, "f", dir / "sub/../link2", in_directory(dir.path()));
  EXPECT_EQ(same_dir.result(), 0) << same_dir.err;
  EXPECT_EQ(link_text(dir / "link2"), "f");

  // A link's relative text is resolved from the directory holding the link, so "f" stored in
  // sub/link would mean sub/f and not the source. The absolute source further down has no such
  // dependence and is accepted in the same place.
  auto elsewhere = run_copy(co, "f", "sub/link", in_directory(dir.path()));
  EXPECT_EQ(elsewhere.result(), 1);
  EXPECT_EQ(elsewhere.err, "install: " + q("sub/link") +
                               ": can make relative symbolic links only in current directory\n");
  EXPECT_FALSE(exists(dir / "sub/link"));

  auto absolute = run_copy(co, dir / "f", "sub/link", in_directory(dir.path()));
  EXPECT_EQ(absolute.result(), 0) << absolute.err;
  EXPECT_EQ(link_text(dir / "sub/link"), dir / "f");
}

TEST(SymlinkInstead, ExistingDestinationThatStaysIsReported) {
  temp_dir dir;
  write_file(dir / "f", "data");
  write_file(dir / "x", "in the way");
  copy_settings co = tree_settings();
  co.symlink_instead = 1;
  // Nothing in these settings removes x first, so making the link meets EEXIST. The file in the
  // way has to keep its contents.
  auto run = run_copy(co, dir / "f", dir / "x");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err, "install: cannot create symbolic link " + q(dir / "x") + " to " +
                         q(dir / "f") + ": File exists\n");
  EXPECT_EQ(read_file(dir / "x"), "in the way");
}

TEST(HardLinkInstead, LinksAndSkipsTheAttributeStep) {
  temp_dir dir;
  write_file(dir / "f", "data", 0644);
  copy_settings co = install_settings();
  co.hard_link_instead = 1;
  co.announce_actions = 1;
  auto run = run_copy(co, dir / "f", dir / "g");
  EXPECT_EQ(run.result(), 0) << run.err;
  // Both names now share one inode and so one mode. Giving the new name the fixed mode would have
  // changed the source as well, which the 0644 check on f would reveal.
  EXPECT_EQ(testkit::lstat_of(dir / "f").st_ino, testkit::lstat_of(dir / "g").st_ino);
  EXPECT_EQ(testkit::mode_of(dir / "f"), 0644u);
  EXPECT_EQ(run.out, q(dir / "f") + " -> " + q(dir / "g") + "\n");
}

TEST(HardLinkInstead, AcrossFileSystemsIsReported) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  write_file(dir / "f", "data");
  testkit::make_dir(dir / "other");
  testkit::scoped_tmpfs fs(dir / "other");
  ASSERT_TRUE(fs.mounted()) << fs.error();
  copy_settings co = install_settings();
  co.hard_link_instead = 1;
  // A hard link cannot span file systems, so link fails with EXDEV. The result is a reported
  // failure, not a quiet change to copying the data.
  auto run = run_copy(co, dir / "f", dir / "other/g");
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(run.err,
            "install: cannot create link " + q(dir / "other/g") + ": Invalid cross-device link\n");
}

TEST(SpecialFiles, FifoAsANodeAndAsData) {
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
  // mkfifo takes the umask off the mode it is given, while chmod does not: under a umask of 077
  // the first call alone would leave 0600, and the 0640 expected of the copy would be wrong.
  ASSERT_EQ(chmod((dir / "fifo").c_str(), 0640), 0);

  // No writer exists yet, so opening this FIFO for reading in the usual way would wait. The run
  // can finish because the copy is a new node and no data is read.
  auto node = run_copy(tree_settings(), dir / "fifo", dir / "node");
  EXPECT_EQ(node.result(), 0) << node.err;
  EXPECT_TRUE(S_ISFIFO(testkit::lstat_of(dir / "node").st_mode));
  EXPECT_EQ(testkit::mode_of(dir / "node"), 0640u);

  // A FIFO that is already there and stays makes the new one fail.
  copy_settings keep = tree_settings();
  keep.status_reader = status_follow;
  keep.link_following = FOLLOW_ALWAYS;
  auto again = run_copy(keep, dir / "fifo", dir / "node");
  EXPECT_EQ(again.result(), 1);
  EXPECT_EQ(again.err, "install: cannot create fifo " + q(dir / "node") + ": File exists\n");

  // As data: a writer feeds the FIFO while the engine reads it.
  std::fflush(nullptr);
  // run_copy does not return until the FIFO's data has ended, so the writer has to run beside it
  // in a process of its own. Its close gives the engine end of file; its _exit skips the test
  // program's exit handlers and leaves inherited output buffers unflushed.
  pid_t writer = fork();
  if (writer == 0) {
    int fd = testkit::open_fifo_for_writing(dir / "fifo");
    if (fd < 0 || write(fd, "through the pipe", 16) != 16) _exit(1);
    close(fd);
    _exit(0);
  }
  auto data = run_copy(install_settings(), dir / "fifo", dir / "data");
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(data.result(), 0) << data.err;
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "data").st_mode));
  EXPECT_EQ(read_file(dir / "data"), "through the pipe");
  EXPECT_EQ(testkit::mode_of(dir / "data"), 0600u);
}

TEST(SpecialFiles, DeviceNodes) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "making a device node needs root";
  temp_dir dir;
  ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  testkit::make_dir(dir / "out", 0777);

  auto node = run_copy(tree_settings(), dir / "null", dir / "out/node");
  EXPECT_EQ(node.result(), 0) << node.err;
  struct stat st = testkit::lstat_of(dir / "out/node");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the umask applies

  // Reading the null device gives end of file at once, so the data copy is an empty regular file,
  // with no device node made.
  auto data = run_copy(install_settings(), dir / "null", dir / "out/data");
  EXPECT_EQ(data.result(), 0) << data.err;
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "out/data").st_mode));
  EXPECT_EQ(read_file(dir / "out/data"), "");

  auto as_user = run_copy(tree_settings(), dir / "null", dir / "out/user", unprivileged());
  EXPECT_EQ(as_user.result(), 1);
  EXPECT_EQ(as_user.err, "install: cannot create special file " + q(dir / "out/user") +
                             ": Operation not permitted\n");
}

TEST(SpecialFiles, SocketsAsNodesAndAsData) {
  temp_dir dir;
  make_socket(dir / "sock");
  testkit::make_dir(dir / "out", 0777);
  // Unlike a device node, a socket node can be made without privileges, so both users have to
  // succeed. The second pass is left out when the test cannot switch users.
  for (bool as_user : {false, true}) {
    if (as_user && !testkit::running_as_root()) continue;
    std::string to = dir / (as_user ? "out/user" : "out/node");
    auto node =
        run_copy(tree_settings(), dir / "sock", to, as_user ? unprivileged() : run_options{});
    EXPECT_EQ(node.result(), 0) << node.err;
    EXPECT_TRUE(S_ISSOCK(testkit::lstat_of(to).st_mode));
  }
  // A socket cannot be opened by name, and open gives ENXIO. The source is opened before the
  // destination is made, so the failure leaves no empty file behind.
  auto data = run_copy(install_settings(), dir / "sock", dir / "out/data");
  EXPECT_EQ(data.result(), 1);
  EXPECT_EQ(data.err, "install: cannot open " + q(dir / "sock") +
                          " for reading: No such device or address\n");
  EXPECT_FALSE(exists(dir / "out/data"));
}

TEST(SymlinkCopies, LongTargetsAreCopiedExactly) {
  temp_dir dir;
  // 9 + 300 + 4 makes 313 characters. That the target does not exist is no hindrance: the link's
  // text is read and written again without being resolved.
  std::string target = "/nowhere/" + std::string(300, 'a') + "/end";
  testkit::make_symlink(target, dir / "long");
  testkit::make_symlink("short", dir / "short");
  copy_settings co = tree_settings();
  co.apply_fixed_mode = 1;  // links get no attribute step
  // The short link follows the long one in the same run, so anything left over from the 313
  // characters would show in its text.
  auto run =
      engine_test::run_copies(co, {{dir / "long", dir / "long2"}, {dir / "short", dir / "short2"}});
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(link_text(dir / "long2"), target);
  EXPECT_EQ(link_text(dir / "short2"), "short");
}

TEST(SymlinkCopies, OwnerIsKeptOrSilentlyNot) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "out", 0777);
  testkit::make_symlink("somewhere", dir / "link");
  copy_settings co = tree_settings();
  co.keep_owner = 1;

  // The link has to belong to someone other than root here: a copy made by root starts out as
  // root's, and keeping the owner would otherwise change nothing that could be checked.
  testkit::give_to_unprivileged(dir / "link");
  auto run = run_copy(co, dir / "link", dir / "out/root");
  EXPECT_EQ(run.result(), 0) << run.err;
  EXPECT_EQ(testkit::lstat_of(dir / "out/root").st_uid, testkit::unprivileged_uid);
  EXPECT_EQ(testkit::lstat_of(dir / "out/root").st_gid, testkit::unprivileged_gid);
  // lchown acts on the link itself. A plain chown would follow it to "somewhere", which does not
  // exist.
  lchown((dir / "link").c_str(), 0, 0);

  // An ordinary user cannot give the link to root: nothing is said.
  auto as_user = run_copy(co, dir / "link", dir / "out/user", unprivileged());
  EXPECT_EQ(as_user.result(), 0);
  EXPECT_EQ(as_user.err, "");
  EXPECT_EQ(link_text(dir / "out/user"), "somewhere");
  EXPECT_EQ(testkit::lstat_of(dir / "out/user").st_uid, testkit::unprivileged_uid);

  // Claiming to be the superuser makes the refusal an error.
  co.process_euid = 0;
  // The child really runs as the ordinary user, so the kernel still refuses the change of owner.
  // What makes it an error is the setting's user id of 0, not the ids of the process. The result
  // of copy comes back from the child as text, hence "1".
  auto claimed = engine_test::in_child(
      [&]() {
        int nested = 0;
        return std::to_string(
            copy((dir / "link").c_str(), (dir / "out/claimed").c_str(), 0, &co, &nested, nullptr));
      },
      unprivileged());
  EXPECT_EQ(claimed.report, "1");
  EXPECT_EQ(claimed.err, "install: failed to preserve ownership for " + q(dir / "out/claimed") +
                             ": Operation not permitted\n");
}

// The permission bits a copy has from the moment it is created until the
// engine gives it its final mode.  install runs with umask 0 and a fixed
// mode set afterwards; a copy created with the source's bits would, for the
// time the data takes, be open to users (and set-user-ID to programs) that
// neither the source nor the final mode admits.  A FIFO source holds the
// copy open mid-way while the test looks at the destination.

using testkit::temp_dir;

// One row of the table below. `allowed_while_copying` is an upper bound, so a copy with fewer bits
// half-way passes too, while `final_mode` has to be met exactly.
struct creation_case {
  const char *name;
  mode_t source_mode;
  bool fixed_mode;  // the settings give the copy a fixed mode afterwards
  mode_t umask;
  mode_t allowed_while_copying;  // bits the copy may have before its final mode
  mode_t final_mode;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// creation_case. Failures then show the row's name instead of the bytes of the struct.
void PrintTo(const creation_case &c, std::ostream *os) {
  *os << c.name;
}

// Feeds the FIFO in two parts; between them, while the engine waits for the
// rest, records the destination's mode.
struct fifo_feeder {
  std::string fifo, destination;
  // The low twelve bits, set-ID bits included, and meaningful just when `saw_destination` is true.
  // The flag is needed because a copy that was never seen would leave 0 here, which passes any
  // mask.
  mode_t seen = 0;
  bool saw_destination = false;

  // Runs in its own thread. The write end stays open between the two parts, so after the first 11
  // bytes the engine finds neither data nor end of file and has to wait, and the destination can
  // be looked at while incomplete.
  void operator()() {
    int fd = testkit::open_fifo_for_writing(fifo);
    if (fd < 0) return;
    if (write(fd, "first part\n", 11) != 11) {
      close(fd);
      return;
    }
    // The engine creates the destination once it has the source open.
    for (int i = 0; i < 1000 && !saw_destination; ++i) {
      struct stat status;
      if (lstat(destination.c_str(), &status) == 0) {
        // Written once the first part arrives: wait for it, then look.
        if (status.st_size == 11) {
          seen = status.st_mode & 07777;
          saw_destination = true;
          break;
        }
      }
      // A missing destination or another size means that it is too early, so the loop tries again:
      // 1000 rounds of 5 ms, about five seconds, before giving up with `saw_destination` still
      // false.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sent whether or not the copy was seen, so the engine gets the rest of its data and the test
    // can report a missed observation after a complete run.
    if (write(fd, "second part\n", 12) != 12) {
    }
    // Closing the write end gives the engine end of file; until then its next read would go on
    // waiting.
    close(fd);
  }
};

class CreationModes : public testing::TestWithParam<creation_case> {};

TEST_P(CreationModes, CopyIsNeverMoreOpenThanSourceAndFinalMode) {
  const creation_case &c = GetParam();
  if ((c.source_mode & S_IRUSR) == 0 && !testkit::running_as_root())
    GTEST_SKIP() << "only root may read a file without its owner's read bit";
  temp_dir dir;
  const std::string fifo = dir / "source", destination = dir / "copy";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Set by chmod because mkfifo is subject to the umask: under 022, a request for 0777 would come
  // out as 0755 and the row would test a narrower source than it states.
  ASSERT_EQ(chmod(fifo.c_str(), c.source_mode), 0);

  copy_settings co = engine_test::install_settings();
  co.apply_fixed_mode = c.fixed_mode;
  engine_test::run_options options;
  options.umask = c.umask;
  fifo_feeder feeder{fifo, destination};
  // std::ref makes the thread work on this very object. std::thread would otherwise copy the
  // feeder, and what it saw would be lost. It has to start before the engine, which waits for the
  // FIFO's data.
  std::thread feeding(std::ref(feeder));
  engine_test::engine_run run = engine_test::run_copies(co, {{fifo, destination}}, options);
  // Joined before the assertions: they read what the thread wrote, and a failed ASSERT returns at
  // once, which would destroy a thread still joinable and end the program.
  feeding.join();

  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.result(), 0) << run.err;
  ASSERT_TRUE(feeder.saw_destination) << "the copy was never seen half-way";
  // What remains are the bits beyond the bound. With 0700 allowed, a mode of 0600 leaves 0, while
  // 04777 would leave 04077 and fail for the set-user-ID bit as well as for group and others.
  EXPECT_EQ(feeder.seen & ~c.allowed_while_copying, 0u)
      << "while copying the copy had mode " << std::oct << feeder.seen;
  EXPECT_EQ(testkit::read_file(destination), "first part\nsecond part\n");
  EXPECT_EQ(testkit::mode_of(destination), c.final_mode);
}

// In the rows with a fixed mode the end is 0600 whatever the source had, even for 0044, which
// gives its owner nothing. In the other rows the source's bits decide: 0754 shares no bit with 022
// and stays whole, and 0666 with umask 0 loses nothing.
const creation_case creation_cases[] = {
    // install's settings: only the process's own user may reach the copy
    // before it gets its mode, and never as a set-ID program.
    {"SetUserIdSourceForEverybody", 04777, true, 0, 0700, 0600},
    {"SetGroupIdSource", 02775, true, 0, 0700, 0600},
    {"PrivateSource", 0600, true, 0, 0700, 0600},
    {"SourceWithoutOwnerBits", 0044, true, 0, 0700, 0600},
    // Without a fixed mode the creation mode is the final one: the
    // source's bits less the umask.
    {"KeptSourceBitsLessUmask", 0754, false, 022, 0754, 0754},
    {"KeptSourceBitsUmaskZero", 0666, false, 0, 0666, 0666},
};

INSTANTIATE_TEST_SUITE_P(Engine, CreationModes, testing::ValuesIn(creation_cases),
                         [](const testing::TestParamInfo<creation_case> &info) {
                           // GoogleTest makes this the last part of the test's full name, so names
                           // have to be unique in the table and keep to letters, digits and
                           // underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
