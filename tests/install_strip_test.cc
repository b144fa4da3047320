// -s: the strip child with a real strip on a real ELF file, with stand-ins
// that record their arguments or fail, and with no strip at all; -p after
// strip; the later failures of the per-file steps.
#include <elf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/file_systems.h"
#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// Names of the sections of a 64-bit ELF file; empty when it is not one.
std::vector<std::string> section_names(const std::string &path) {
  std::string image = read_file(path);
  std::vector<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, 4, ELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64)
    return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  if (header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size()) return names;
  Elf64_Shdr strings = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i)
    names.emplace_back(image.c_str() + strings.sh_offset + section(i).sh_name);
  return names;
}

bool has_section(const std::string &path, const std::string &name) {
  auto names = section_names(path);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A small program with a symbol table, a .comment section and a .note
// section, built with the system's C compiler; empty when none is there.
std::string build_elf(const temp_dir &dir) {
  write_file(dir / "prog.c",
             "__attribute__((section(\".note\"), used)) static const char note[] = \"n\";\n"
             "int helper_symbol(int x) { return x + 41; }\n"
             "int main(void) { return helper_symbol(1); }\n");
  std::string command = "cc -g -o '" + dir / "prog" + "' '" + dir / "prog.c" + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return dir / "prog";
}

// The script of a stand-in strip that appends its argument list to `log`
// and then runs `then` (shell code).
std::string logs_arguments(const std::string &log, const std::string &then) {
  return "for a; do printf '[%s]' \"$a\"; done >> '" + log + "'\n"
         "echo \"$#\" >> '" + log + "'\n" + then;
}

void real_strip_on_a_real_program() {
  temp_dir dir;
  std::string prog = build_elf(dir);
  if (prog.empty()) GTEST_SKIP() << "no C compiler";
  ASSERT_TRUE(has_section(prog, ".symtab"));
  ASSERT_TRUE(has_section(prog, ".comment"));
  ASSERT_TRUE(has_section(prog, ".note"));
  std::string before = read_file(prog);

  testkit::make_dir(dir / "bin");
  testkit::settle(dir);
  auto r = install({"-s", "prog", "bin"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string installed = dir / "bin/prog";
  EXPECT_FALSE(has_section(installed, ".symtab"));
  EXPECT_FALSE(has_section(installed, ".comment"));
  EXPECT_FALSE(has_section(installed, ".note"));
  EXPECT_TRUE(has_section(installed, ".text"));
  EXPECT_LT(read_file(installed).size(), before.size());
  EXPECT_EQ(testkit::mode_of(installed), 0755u);
  // The source is left alone, and the stripped copy still runs.
  EXPECT_EQ(read_file(prog), before);
  EXPECT_EQ(WEXITSTATUS(std::system(installed.c_str())), 42);
  EXPECT_EQ(entries(dir / "bin"), std::vector<std::string>{"prog"});
}

TEST(InstallStrip, RealStripOnARealProgram) { real_strip_on_a_real_program(); }

void real_strip_keeps_time_stamps_with_preserve() {
  temp_dir dir;
  std::string prog = build_elf(dir);
  if (prog.empty()) GTEST_SKIP() << "no C compiler";
  set_times(prog, {1234567890, 123456789}, {1000000000, 987654321});
  testkit::settle(dir);
  auto r = install({"-s", "-p", "-m", "555", "prog", "out"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading the source for the copy moves its access time on (the access
  // time is a day old); the copy gets the times the source had before.
  struct stat st = testkit::stat_of(dir / "out");
  EXPECT_FALSE(has_section(dir / "out", ".symtab"));
  EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654000);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST(InstallStrip, RealStripKeepsTimeStampsWithPreserve) {
  real_strip_keeps_time_stamps_with_preserve();
}

// The real strip refuses a file that is no program: the run ends with the
// old destination and its backup as they were, and nothing of the copy
// left.
void real_strip_refuses_what_is_no_program() {
  temp_dir dir;
  write_file(dir / "script", "#!/bin/sh\necho a script, no program\n");
  testkit::make_dir(dir / "bin");
  write_file(dir / "bin/script", "the old one\n", 0750);
  write_file(dir / "bin/script~", "the older one\n", 0640);
  testkit::settle(dir);
  const ino_t old_inode = testkit::lstat_of(dir / "bin/script").st_ino;
  auto r = install({"-s", "-b", "-v", "script", "bin"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // strip says why, and install that it failed, with nothing more.
  ASSERT_GE(r.err.size(), std::string("install: strip failed\n").size());
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "install: strip failed\n")
      << r.err;
  EXPECT_EQ(r.err.find("install: "), r.err.rfind("install: ")) << r.err;
  EXPECT_EQ(read_file(dir / "bin/script"), "the old one\n");
  EXPECT_EQ(testkit::mode_of(dir / "bin/script"), 0750u);
  EXPECT_EQ(testkit::lstat_of(dir / "bin/script").st_ino, old_inode);
  EXPECT_EQ(read_file(dir / "bin/script~"), "the older one\n");
  EXPECT_EQ(entries(dir / "bin"), (std::vector<std::string>{"script", "script~"}));
}

TEST(InstallStrip, RealStripRefusesWhatIsNoProgram) { real_strip_refuses_what_is_no_program(); }

void preserve_without_strip() {
  temp_dir dir;
  write_file(dir / "src", "data");
  set_times(dir / "src", {2000000000, 999999999}, {86400, 1000});
  testkit::settle(dir);
  auto r = install({"--preserve-timestamps", "src", "dest"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = testkit::stat_of(dir / "dest");
  EXPECT_EQ(st.st_atim.tv_sec, 2000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 999999000);
  EXPECT_EQ(st.st_mtim.tv_sec, 86400);
  EXPECT_EQ(st.st_mtim.tv_nsec, 1000);

  // Without -p the copy has times of its own.
  r = install({"src", "fresh"}, in_dir(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testkit::stat_of(dir / "fresh").st_mtim.tv_sec, 86400);
}

TEST(InstallStrip, PreserveWithoutStrip) { preserve_without_strip(); }

using testkit::mount_options;

// Where reading a file moves its access time on when that is older than
// its modification time, the copy still gets the access time the source
// had before install read it.
TEST(InstallStrip, PreserveKeepsTheAccessTimeTheSourceHadBeforeTheCopy) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  temp_dir dir;
  testkit::make_dir(dir / "fs");
  testkit::scoped_tmpfs fs(dir / "fs");
  ASSERT_TRUE(fs.mounted());
  if (mount_options(dir / "fs").find("relatime") == std::string::npos)
    GTEST_SKIP() << "the tmpfs was not mounted with relatime: " << mount_options(dir / "fs");
  write_file(dir / "fs/src", "data");
  set_times(dir / "fs/src", {1000, 250000000}, {2000, 0});
  auto r = install({"-p", "src", "dest"}, in_dir(dir / "fs"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The read did move the source's access time on.
  EXPECT_NE(testkit::stat_of(dir / "fs/src").st_atim.tv_sec, 1000);
  struct stat st = testkit::stat_of(dir / "fs/dest");
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

TEST(InstallStrip, StripReceivesExactlyItsFourArguments) {
  temp_dir dir;
  std::string log = dir / "log";
  // The stand-in changes the file, to show that strip runs after the copy
  // and before the mode and the time stamps are set.
  stand_in_strip(dir / "bin", logs_arguments(log,
                                             "for a; do f=$a; done\n"
                                             "ls -l \"$f\" | cut -c1-10 >> '" + log + "'\n"
                                             "echo stripped >> \"$f\"\n"));
  write_file(dir / "src", "data\n");
  set_times(dir / "src", {5, 0}, {7, 0});
  testkit::make_dir(dir / "out");
  auto r = install({"-s", "-p", "-m", "711", "src", "out"},
                   with_strip_dir(in_dir(dir.path()), dir / "bin"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mark_descriptor_paths(read_file(log)),
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/src]3\n"
            "-rw-------\n");
  EXPECT_EQ(read_file(dir / "out/src"), "data\nstripped\n");
  EXPECT_EQ(testkit::mode_of(dir / "out/src"), 0711u);
  EXPECT_EQ(testkit::stat_of(dir / "out/src").st_mtim.tv_sec, 7);
}

TEST(InstallStrip, NamesBeginningWithADashAreNotOptionsToStrip) {
  temp_dir dir;
  std::string log = dir / "log";
  stand_in_strip(dir / "bin", logs_arguments(log, ""));
  write_file(dir / "src", "data");
  write_file(dir / "-x", "dash source");
  testkit::make_dir(dir / "out");
  auto spec = with_strip_dir(in_dir(dir.path()), dir / "bin");
  auto r = install({"-s", "--", "src", "-o"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  r = install({"-s", "--", "src", "--help"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  r = install({"-s", "--", "-x", "out"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  r = install({"-s", "src", dir / "abs"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  testkit::make_dir(dir / "-d");
  r = install({"-s", "--", "src", "-d/x"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  // strip is given the file under the destination's last name, through a
  // path that begins with '/'.
  EXPECT_EQ(mark_descriptor_paths(read_file(log)),
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/-o]3\n"
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/--help]3\n"
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/-x]3\n"
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/abs]3\n"
            "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/x]3\n");
  EXPECT_EQ(read_file(dir / "-o"), "data");
  EXPECT_EQ(read_file(dir / "--help"), "data");
  EXPECT_EQ(read_file(dir / "-d/x"), "data");
}

// Without /proc, as in a bare chroot, strip runs in the directory it works
// in and is given ./NAME, which no name turns into an option either.
TEST(InstallStrip, WithoutProcStripRunsWhereTheFileIs) {
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to enter a root of its own";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's run-time cannot start without /proc";
#endif
  testkit::program_root root(testkit::program_path("install"));
  umount2((root / "proc").c_str(), MNT_DETACH);
  testkit::make_dir(root / "bin");
  write_file(root / "bin/sh", read_file("/bin/sh"), 0755);
  stand_in_strip(root / "bin",
                 "for a; do printf '[%s]' \"$a\"; done >> /log\n"
                 "pwd >> /log\n"
                 "echo stripped >> \"$3\"\n");
  write_file(root / "src", "data\n");
  for (const char *dest : {"-x", "--help", "plain"}) {
    SCOPED_TRACE(dest);
    run_spec spec;
    spec.argv = {"install", "-s", "--", "src", dest};
    spec.cwd = root.path();
    spec.env = {"PATH=/bin", "LC_ALL=C", "LD_LIBRARY_PATH=" + root.library_path()};
    spec.in_child = [] {
      if (chroot(".") != 0) testkit::child_setup_failed("chroot");
    };
    auto r = testkit::run(root.program(), spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mark_temporary_names(read_file(root / "log")),
              "[--remove-section=.comment][--remove-section=.note][./" + std::string(dest) +
                  "]/.brindle-*\n");
    EXPECT_EQ(read_file(root / dest), "data\nstripped\n");
    unlink((root / "log").c_str());
  }
  for (const std::string &name : entries(root.path()))
    EXPECT_NE(mark_temporary_names(name), ".brindle-*");
}

// Each way strip can fail: the run ends at the first file, and what was
// being made for it goes with it, on every file system.
void a_failing_strip_ends_the_run() {
  temp_dir where;
  struct Case {
    std::string name;
    std::string then;
  };
  const Case cases[] = {
      {"exit status", "exit 1\n"},
      {"exit status 255", "exit 255\n"},
      {"signal", "kill -KILL $$\n"},
  };
  int serial = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = where / std::to_string(serial++);
    testkit::make_dir(dir);
    stand_in_strip(dir + "/bin", logs_arguments(dir + "/log", c.then));
    for (const char *name : {"a", "b", "c"}) write_file(dir + "/" + name, name);
    testkit::make_dir(dir + "/out");
    auto r = install({"-s", "-m", "644", "a", "b", "c", "out"},
                     with_strip_dir(in_dir(dir), dir + "/bin"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: strip failed\n");
    EXPECT_EQ(entries(dir + "/out"), std::vector<std::string>{});
    EXPECT_EQ(mark_descriptor_paths(read_file(dir + "/log")),
              "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/a]3\n");
  }
}

TEST(InstallStrip, AFailingStripEndsTheRun) { a_failing_strip_ends_the_run(); }

// What strip leaves beside the file in its directory is removed with it,
// at any depth (deeper than a whole name may be long), without following
// the links it holds: the files and directories they lead to, and the file
// a hard link names, stay as they are.  On btrfs too, which does not show
// a directory's descriptor the entries made after it was opened.
void what_strip_leaves_is_removed_at_any_depth() {
  temp_dir where;
  for (int depth : {9, 3000}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const std::string dir = where / std::to_string(depth);
    testkit::make_dir(dir);
    testkit::make_dir(dir + "/outside");
    testkit::make_dir(dir + "/outside/dir");
    write_file(dir + "/outside/file", "outside\n");
    write_file(dir + "/outside/dir/kept", "kept\n");
    // Files and links nine levels down, and directories to the depth.
    std::string deep = "a", nine = "a";
    for (int i = 1; i < depth; ++i) deep += "/a";
    for (int i = 1; i < 9; ++i) nine += "/a";
    const std::string outside = dir + "/outside";
    stand_in_strip(dir + "/bin",
                   "for f; do :; done\n"
                   "cd \"${f%/*}\" || exit 1\n"
                   "mkdir -p '" + deep + "' b/c && echo deep > '" + nine + "/file' &&\n"
                   "  ln -s '" + outside + "/file' '" + nine + "/link' &&\n"
                   "  ln -s '" + outside + "/dir' '" + nine + "/directory link' &&\n"
                   "  ln -s '" + outside + "/dir' b/c/link && ln '" + outside + "/file' b/hard &&\n"
                   "  mkfifo b/c/fifo && echo beside > beside\n");
    write_file(dir + "/src", "data\n");
    testkit::make_dir(dir + "/out");
    auto r = install({"-s", "src", "out/prog"}, with_strip_dir(in_dir(dir), dir + "/bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir + "/out/prog"), "data\n");
    EXPECT_EQ(entries(dir + "/out"), std::vector<std::string>{"prog"});
    EXPECT_EQ(read_file(dir + "/outside/file"), "outside\n");
    EXPECT_EQ(testkit::lstat_of(dir + "/outside/file").st_nlink, 1u);
    EXPECT_EQ(read_file(dir + "/outside/dir/kept"), "kept\n");
  }
}

TEST(InstallStrip, WhatStripLeavesIsRemovedAtAnyDepth) {
  what_strip_leaves_is_removed_at_any_depth();
}

TEST(InstallStrip, WhatStripLeavesIsRemovedAtAnyDepthOnBtrfs) {
  const testkit::scratch_on btrfs(testkit::file_system::btrfs);
  testkit::skip_or_fail_unless_ready(btrfs);
  if (IsSkipped() || HasFatalFailure()) return;
  what_strip_leaves_is_removed_at_any_depth();
}

// Another file system mounted where strip works, or a directory of this
// one bound there, is never entered: what is in it stays, and so does the
// directory strip worked in, which is reported.
TEST(InstallStrip, WhatIsMountedWhereStripWorksIsLeftAlone) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "outside");
  write_file(dir / "outside/kept", "kept\n");
  write_file(dir / "record", "");
  stand_in_strip(dir / "bin",
                 "for f; do :; done\n"
                 "cd \"${f%/*}\" || exit 1\n"
                 "pwd -P > '" + dir / "record" + "'\n"
                 "mkdir -p m b/bound && mount -t tmpfs -o size=64k tmpfs m &&\n"
                 "  echo tmpfs > m/kept &&\n"
                 "  mount --bind '" + dir / "outside" + "' b/bound && echo beside > beside\n");
  write_file(dir / "src", "data\n");
  testkit::make_dir(dir / "out");
  auto r = install({"-s", "src", "out/prog"}, with_strip_dir(in_dir(dir.path()), dir / "bin"));
  const std::string worked_in = read_file(dir / "record");
  ASSERT_FALSE(worked_in.empty()) << r.err;
  const std::string private_dir = worked_in.substr(0, worked_in.size() - 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mark_temporary_names(r.err),
            "install: cannot remove `out/.brindle-*': Device or resource busy\n");
  EXPECT_EQ(read_file(dir / "out/prog"), "data\n");
  ASSERT_TRUE(exists(private_dir + "/m/kept"));
  EXPECT_EQ(read_file(private_dir + "/m/kept"), "tmpfs\n");
  ASSERT_TRUE(exists(private_dir + "/b/bound/kept"));
  EXPECT_EQ(read_file(private_dir + "/b/bound/kept"), "kept\n");
  EXPECT_EQ(entries(private_dir), (std::vector<std::string>{"b", "m"}));
  umount2((private_dir + "/b/bound").c_str(), MNT_DETACH);
  umount2((private_dir + "/m").c_str(), MNT_DETACH);
  EXPECT_EQ(read_file(dir / "outside/kept"), "kept\n");
}

TEST(InstallStrip, NoStripToRun) {
  temp_dir dir;
  testkit::make_dir(dir / "empty-bin");
  testkit::make_dir(dir / "out");
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  run_spec spec = in_dir(dir.path());
  spec.env = with_path(spec.env, dir / "empty-bin");
  auto r = install({"-s", "-v", "a", "b", "out"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run strip: No such file or directory\n"
            "install: strip failed\n");
  // Nothing was put in place, so nothing is announced.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});

  // A strip that is there but may not be run.
  stand_in_strip(dir / "bin", "exit 0\n", 0644);
  spec.env = with_path(spec.env, dir / "bin");
  r = install({"-s", "a", "b", "out"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run strip: Permission denied\n"
            "install: strip failed\n");
}

TEST(InstallStrip, NoChildProcessIsFatal) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // Root is not held to the process limit, so this needs the unprivileged
  // user.
  temp_dir dir;
  testkit::make_dir(dir / "work");
  testkit::give_to_unprivileged(dir / "work");
  write_file(dir / "work/a", "a");
  run_spec spec = unprivileged_in(dir / "work");
  spec.in_child = [] {
    rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) testkit::child_setup_failed("setrlimit RLIMIT_NPROC");
  };
  // A sanitizer build's leak check needs a thread of its own at exit,
  // which the limit forbids as well.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  spec.env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                     ":detect_leaks=0");
  auto r = install({"-s", "a", "b"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: fork system call failed: Resource temporarily unavailable\n");
  // The copy being made went with the run.
  EXPECT_EQ(entries(dir / "work"), std::vector<std::string>{"a"});
}

// A set-group-ID directory (as shared directories often are) gives every
// new file its group: so does install -s, the copy strip replaced with a
// file of its own included, for a new destination and a replaced one.
TEST(InstallStrip, ASetGroupIdDirectoryGivesItsGroup) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct Case {
    const char *name;
    bool unprivileged;
    bool replacing;
  };
  const Case cases[] = {
      {"root, a new file", false, false},
      {"root, replacing", false, true},
      {"unprivileged, a new file", true, false},
      {"unprivileged, replacing", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // A group the installing user is not in: the directory's, not the
    // process's, is what the file must get.
    const uid_t owner = c.unprivileged ? testkit::unprivileged_uid : 0;
    const gid_t group = c.unprivileged ? 0 : testkit::unprivileged_gid;
    testkit::make_dir(dir / "d");
    ASSERT_EQ(chown((dir / "d").c_str(), owner, group), 0);
    ASSERT_EQ(chmod((dir / "d").c_str(), 02775), 0);
    write_file(dir / "src", "data\n");
    if (c.replacing) {
      write_file(dir / "d/prog", "old\n");
      ASSERT_EQ(lchown((dir / "d/prog").c_str(), owner, owner), 0);
    }
    stand_in_strip(dir / "bin",
                   "for f; do :; done\n"
                   "{ cat \"$f\" && echo stripped; } > \"$f.new\" && mv -f \"$f.new\" \"$f\"\n");
    run_spec spec = with_strip_dir(in_dir(dir.path()), dir / "bin");
    spec.unprivileged = c.unprivileged;
    auto r = install({"-s", "src", "d/prog"}, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "d/prog"), "data\nstripped\n");
    const struct stat status = testkit::lstat_of(dir / "d/prog");
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_gid, group);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"prog"});
  }
}

void later_steps_report_their_failures() {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  // A stand-in strip that changes what the installed name is lets the
  // steps after it meet the failures they report.
  temp_dir dir;
  testkit::make_dir(dir / "work");
  testkit::give_to_unprivileged(dir / "work");
  write_file(dir / "roots-file", "r", 0644);
  struct Case {
    std::string then;
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      // The file being installed is gone: the owner change cannot find it.
      {"rm -f \"$3\"\n",
       {},
       "install: cannot change ownership of `dest': No such file or directory\n"},
      // The name now leads to a file of another user: it is not followed.
      {"rm -f \"$3\"; ln -s '" + dir / "roots-file" + "' \"$3\"\n",
       {},
       "install: cannot change ownership of `dest': Too many levels of symbolic links\n"},
      // The source is gone: the times were taken before the copy.
      {"rm -f a\n", {"-p"}, ""},
      // What strip leaves must be a regular file of the installing user's
      // own with no other name, or it is refused as the first step that
      // would meet it: the owner change, made even when neither -o nor -g
      // asks for a change, meets anything but a regular file; a file of
      // another user's, or one with other names, it may leave unchanged,
      // and the mode change is refused then.
      {"rm -f \"$3\"; mkfifo \"$3\"\n",
       {},
       "install: cannot change ownership of `dest': Invalid argument\n"},
      {"rm -f \"$3\"; mkfifo \"$3\"\n",
       {"-o", "65534"},
       "install: cannot change ownership of `dest': Invalid argument\n"},
      {"rm -f \"$3\"; mkdir \"$3\"\n",
       {},
       "install: cannot change ownership of `dest': Invalid argument\n"},
      {"rm -f \"$3\"; ln -s '" + dir / "roots-file" + "' \"$3\"\n",
       {"-g", "65534"},
       "install: cannot change ownership of `dest': Too many levels of symbolic links\n"},
      {"mv -f '" + dir / "public/theirs" + "' \"$3\"\n",
       {},
       "install: cannot change permissions of `dest': Operation not permitted\n"},
      {"mv -f '" + dir / "public/theirs" + "' \"$3\"\n",
       {"-o", "65534"},
       "install: cannot change ownership of `dest': Operation not permitted\n"},
      {"rm -f \"$3\"; ln '" + dir / "mine/other" + "' \"$3\"\n",
       {},
       "install: cannot change permissions of `dest': Operation not permitted\n"},
      {"rm -f \"$3\"; ln '" + dir / "mine/other" + "' \"$3\"\n",
       {"-g", "65534"},
       "install: cannot change ownership of `dest': Operation not permitted\n"},
  };
  // A file of root's that the unprivileged user may move, and one of its
  // own outside the directory it installs into.
  testkit::make_dir(dir / "public", 0777);
  testkit::make_dir(dir / "mine");
  testkit::give_to_unprivileged(dir / "mine");
  write_file(dir / "mine/other", "other", 0644);
  testkit::give_to_unprivileged(dir / "mine/other");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err + c.then);
    write_file(dir / "public/theirs", "theirs", 0644);
    testkit::remove_tree(dir / "bin");
    stand_in_strip(dir / "bin", logs_arguments("/dev/null", c.then));
    write_file(dir / "work/a", "a");
    testkit::give_to_unprivileged(dir / "work/a");
    run_spec spec = with_strip_dir(in_dir(dir / "work"), dir / "bin");
    spec.unprivileged = true;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-s", "a", "dest"});
    auto r = install(args, spec);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    // Nothing but a complete file is left under the destination's name.
    EXPECT_EQ(exists(dir / "work/dest"), c.err.empty());
    unlink((dir / "work/dest").c_str());
    EXPECT_EQ(entries(dir / "work"), c.err.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"a"});
  }
  EXPECT_EQ(testkit::mode_of(dir / "roots-file"), 0644u);
  EXPECT_EQ(read_file(dir / "mine/other"), "other");
  EXPECT_EQ(testkit::lstat_of(dir / "mine/other").st_nlink, 1u);
}

// --strip-program and STRIPBIN: the program -s runs instead of strip.

// A stand-in at `path` that appends the name it was started by and its
// argument list to `log`, then runs `then` (shell code).
void recording_program(const std::string &path, const std::string &log, const std::string &then) {
  write_script(path, "{ printf '<%s>' \"$0\"; for a; do printf '[%s]' \"$a\"; done; echo \"$#\"; }"
                     " >> '" + log + "'\n" + then);
}

const std::string strip_arguments =
    "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/prog]3\n";

TEST(InstallStripProgram, ACrossStripStripsAForeignProgram) {
  temp_dir dir;
  const std::string foreign = build_foreign_program(dir);
  if (foreign.empty()) GTEST_SKIP() << no_cross_tools;
  ASSERT_TRUE(has_section(foreign, ".symtab"));
  ASSERT_TRUE(has_section(foreign, ".comment"));
  ASSERT_TRUE(has_section(foreign, ".note"));
  const std::string before = read_file(foreign);
  const std::string cross = cross_tool_prefix + "strip";
  const std::string cross_path = testkit::find_command(cross);
  ASSERT_FALSE(cross_path.empty());
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"named", {"--strip-program=" + cross}, {}},
      {"by its path", {"--strip-program=" + cross_path}, {}},
      {"abbreviated", {"--strip-", cross}, {}},
      {"the last of two", {"--strip-program=no-such-strip", "--strip-program=" + cross}, {}},
      {"STRIPBIN", {}, {"STRIPBIN=" + cross}},
      {"STRIPBIN with its path", {}, {"STRIPBIN=" + cross_path}},
      {"the option over STRIPBIN", {"--strip-program=" + cross}, {"STRIPBIN=no-such-strip"}},
      {"in two words", {"--strip-program", cross}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testkit::remove_tree(dir / "out");
    testkit::make_dir(dir / "out");
    std::vector<std::string> args = {"-s", "-m", "750"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"foreign", "out/prog"});
    run_spec spec = in_dir(dir.path());
    spec.env = env_with(c.env);
    auto r = install(args, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string installed = dir / "out/prog";
    EXPECT_FALSE(has_section(installed, ".symtab"));
    EXPECT_FALSE(has_section(installed, ".comment"));
    EXPECT_FALSE(has_section(installed, ".note"));
    EXPECT_TRUE(has_section(installed, ".text"));
    EXPECT_LT(read_file(installed).size(), before.size());
    EXPECT_EQ(testkit::mode_of(installed), 0750u);
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"prog"});
    EXPECT_EQ(read_file(foreign), before);
  }
}

TEST(InstallStripProgram, TheSystemsStripCannotReadAForeignProgram) {
  if (testkit::find_command("strip").empty()) GTEST_SKIP() << "strip is not installed";
  temp_dir dir;
  const std::string foreign = build_foreign_program(dir);
  if (foreign.empty()) GTEST_SKIP() << no_cross_tools;
  // An empty STRIPBIN names no program.
  for (const std::vector<std::string> &env :
       {std::vector<std::string>{}, std::vector<std::string>{"STRIPBIN="}}) {
    SCOPED_TRACE(env.empty() ? "no STRIPBIN" : "an empty STRIPBIN");
    testkit::remove_tree(dir / "out");
    testkit::make_dir(dir / "out");
    write_file(dir / "later", "installed after the program\n");
    run_spec spec = in_dir(dir.path());
    spec.env = env_with(env);
    auto r = install({"-s", "foreign", "later", "out"}, spec);
    EXPECT_EQ(r.status, 1);
    // strip's own complaint, then install's.
    EXPECT_EQ(r.err.rfind("strip: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\ninstall: strip failed\n")) << r.err;
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
  }
}

TEST(InstallStripProgram, IsRunAsStripIsAndFoundAsNamed) {
  temp_dir dir;
  const std::string log = dir / "log";
  testkit::make_dir(dir / "work");
  testkit::make_dir(dir / "work/tools");
  testkit::make_dir(dir / "path");
  // The stand-in changes the file: strip's work comes before the mode.
  const std::string then = "for a; do f=$a; done\necho stripped >> \"$f\"\n";
  recording_program(dir / "work/tools/cross-strip", log, then);
  recording_program(dir / "work/cross-strip", log, then);
  recording_program(dir / "path/cross-strip", log, then);
  recording_program(dir / "path/strip", log, then);
  write_file(dir / "work/src", "data\n");
  struct Case {
    std::string program;
    std::string ran;  // the name it was started by
  };
  const Case cases[] = {
      // Through PATH, not from the working directory.
      {"cross-strip", dir / "path/cross-strip"},
      // A path: from the working directory, not through PATH.
      {"./cross-strip", "./cross-strip"},
      {"tools/cross-strip", "tools/cross-strip"},
      {dir / "work/tools/cross-strip", dir / "work/tools/cross-strip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    unlink(log.c_str());
    unlink((dir / "work/prog").c_str());
    for (bool by_variable : {false, true}) {
      SCOPED_TRACE(by_variable ? "STRIPBIN" : "--strip-program");
      std::vector<std::string> args = {"-s", "-m", "711", "src", "prog"};
      run_spec spec = with_strip_dir(in_dir(dir / "work"), dir / "path");
      if (by_variable)
        spec.env.push_back("STRIPBIN=" + c.program);
      else
        args.insert(args.begin(), "--strip-program=" + c.program);
      auto r = install(args, spec);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(mark_descriptor_paths(read_file(log)), "<" + c.ran + ">" + strip_arguments);
      EXPECT_EQ(read_file(dir / "work/prog"), "data\nstripped\n");
      EXPECT_EQ(testkit::mode_of(dir / "work/prog"), 0711u);
      unlink(log.c_str());
    }
  }
  // An empty STRIPBIN names no program: strip runs.
  run_spec spec = with_strip_dir(in_dir(dir / "work"), dir / "path");
  spec.env.push_back("STRIPBIN=");
  auto r = install({"-s", "src", "prog"}, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mark_descriptor_paths(read_file(log)), "<" + dir / "path/strip" + ">" + strip_arguments);
}

TEST(InstallStripProgram, AProgramThatCannotBeRunEndsTheRun) {
  temp_dir dir;
  testkit::make_dir(dir / "tools");
  write_file(dir / "tools/plain", "#!/bin/sh\nexit 0\n", 0644);
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string err;  // before "install: strip failed"
  };
  const Case cases[] = {
      {{"--strip-program=no-such-strip"},
       {},
       "install: cannot run `no-such-strip': No such file or directory\n"},
      {{}, {"STRIPBIN=no-such-strip"}, "install: cannot run `no-such-strip': No such file or directory\n"},
      {{"--strip-program=tools/none"},
       {},
       "install: cannot run `tools/none': No such file or directory\n"},
      {{"--strip-program=tools/plain"}, {}, "install: cannot run `tools/plain': Permission denied\n"},
      {{"--strip-program=tools"}, {}, "install: cannot run `tools': No such file or directory\n"},
      {{"--strip-program=./tools"}, {}, "install: cannot run `./tools': Permission denied\n"},
      {{"--strip-program="}, {}, "install: cannot run `': No such file or directory\n"},
      // The name is quoted as every other name is.
      {{"--strip-program=it's\nhere"},
       {},
       "install: cannot run `it\\'s\\nhere': No such file or directory\n"},
      // The last one given holds.
      {{"--strip-program=/bin/true", "--strip-program=no-such-strip"},
       {},
       "install: cannot run `no-such-strip': No such file or directory\n"},
      // The option wins over a program that would run.
      {{"--strip-program=no-such-strip"},
       {"STRIPBIN=/bin/true"},
       "install: cannot run `no-such-strip': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    testkit::remove_tree(dir / "out");
    testkit::make_dir(dir / "out");
    std::vector<std::string> args = {"-s"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"a", "b", "out"});
    run_spec spec = in_dir(dir.path());
    spec.env = env_with(c.env);
    auto r = install(args, spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + "install: strip failed\n");
    // The run ended at the first file, and nothing of it is left.
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
  }
}

TEST(InstallStripProgram, OnlyItsOwnerMayRunAProgramOfMode0700) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "work");
  testkit::give_to_unprivileged(dir / "work");
  testkit::make_dir(dir / "tools");
  write_script(dir / "tools/roots-strip", "echo stripped >> \"$3\"\n");
  chmod((dir / "tools/roots-strip").c_str(), 0700);
  write_file(dir / "work/src", "data\n");
  const std::string program = "--strip-program=" + dir / "tools/roots-strip";
  auto r = install({"-s", program, "src", "dest"}, unprivileged_in(dir / "work"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot run " + testkit::q(dir / "tools/roots-strip") +
                       ": Permission denied\ninstall: strip failed\n");
  EXPECT_EQ(entries(dir / "work"), std::vector<std::string>{"src"});

  r = install({"-s", program, "src", "dest"}, in_dir(dir / "work"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "work/dest"), "data\nstripped\n");
}

TEST(InstallStripProgram, WithoutStripItIsAcceptedAndChangesNothing) {
  temp_dir dir;
  write_file(dir / "src", "data\n");
  testkit::make_dir(dir / "into");
  const std::string unusable = "--strip-program=no-such-strip";
  const std::vector<std::string> variable = {"STRIPBIN=no-such-strip"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string made;  // a file with src's data, or a directory ending in '/'
  };
  const Case cases[] = {
      {{unusable, "src", "file1"}, {}, "file1"},
      {{"--strip-program", "no-such-strip", "-m", "600", "src", "file2"}, {}, "file2"},
      {{"-t", "into", unusable, "src"}, {}, "into/src"},
      {{"src", "file3"}, variable, "file3"},
      {{"-d", unusable, "d1/d2"}, {}, "d1/d2/"},
      {{unusable, "-d", "-m", "700", "d3"}, {}, "d3/"},
      {{"-d", "d4"}, variable, "d4/"},
      {{"-D", unusable, "src", "d5/file"}, {}, "d5/file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.made);
    run_spec spec = in_dir(dir.path());
    spec.env = env_with(c.env);
    auto r = install(c.args, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    if (c.made.ends_with("/"))
      EXPECT_TRUE(S_ISDIR(testkit::stat_of(dir / c.made).st_mode));
    else
      EXPECT_EQ(read_file(dir / c.made), "data\n");
  }
  // -d with -s is still refused, before anything is made.
  for (const auto &args : {std::vector<std::string>{"-d", "-s", unusable, "d6"},
                           std::vector<std::string>{unusable, "-s", "-d", "d6"}}) {
    auto r = install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: the strip option may not be used when installing a directory\n");
    EXPECT_FALSE(exists(dir / "d6"));
  }
}

TEST(InstallStripProgram, OldAbbreviationsOfStripKeepTheirMeaning) {
  temp_dir dir;
  const std::string log = dir / "log";
  testkit::make_dir(dir / "bin");
  recording_program(dir / "bin/strip", log, "");
  recording_program(dir / "cross-strip", log, "");
  write_file(dir / "src", "data\n");
  const std::string strip_ran = "<" + dir / "bin/strip" + ">" + strip_arguments;
  const std::string cross_ran = "<./cross-strip>" + strip_arguments;
  struct Case {
    std::vector<std::string> options;
    std::string ran;
  };
  const Case cases[] = {
      {{"--st"}, strip_ran},
      {{"--str"}, strip_ran},
      {{"--stri"}, strip_ran},
      {{"--strip"}, strip_ran},
      {{"-s", "--strip-", "./cross-strip"}, cross_ran},
      {{"-s", "--strip-p=./cross-strip"}, cross_ran},
      {{"--str", "--strip-progra", "./cross-strip"}, cross_ran},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
    unlink(log.c_str());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"src", "prog"});
    auto r = install(args, with_strip_dir(in_dir(dir.path()), dir / "bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mark_descriptor_paths(read_file(log)), c.ran);
  }

  // Given an argument, each is refused as --strip is.
  unlink(log.c_str());
  auto refused = install({"--strip=x", "src", "prog2"}, in_dir(dir.path()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'--strip'"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("\n" + usage_hint)) << refused.err;
  for (const char *option : {"--st=x", "--str=x", "--stri=", "--stri=yes"}) {
    SCOPED_TRACE(option);
    auto r = install({option, "src", "prog2"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused.err);
  }
  EXPECT_FALSE(exists(dir / "prog2"));
  EXPECT_FALSE(exists(log));

  // An ambiguous prefix offers the options themselves, not the old
  // abbreviations.
  auto r = install({"--s", "src", "prog2"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  for (const char *offered : {"'--strip'", "'--suffix'", "'--strip-program'"})
    EXPECT_NE(r.err.find(offered), std::string::npos) << offered << " in " << r.err;
  for (const char *hidden : {"'--st'", "'--str'", "'--stri'"})
    EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden << " in " << r.err;
}

TEST(InstallStripProgram, WhatItLeavesIsCheckedAsWhatStripLeaves) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct Case {
    std::string name;
    std::string then;  // what the program does with its file, $3
    std::string err;
  };
  const Case cases[] = {
      {"a symbolic link to another file", "rm -f \"$3\" && ln -s \"$OTHER\" \"$3\"\n",
       "install: cannot change ownership of `dest': Too many levels of symbolic links\n"},
      {"a second name of another file", "ln -f \"$OTHER\" \"$3\"\n",
       "install: cannot change permissions of `dest': Operation not permitted\n"},
      {"a FIFO", "rm -f \"$3\" && mkfifo \"$3\"\n",
       "install: cannot change ownership of `dest': Invalid argument\n"},
  };
  for (bool unprivileged : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name + (unprivileged ? ", unprivileged" : ""));
      temp_dir dir;
      testkit::make_dir(dir / "work");
      write_file(dir / "work/src", "data\n");
      write_file(dir / "work/other", "another file\n", 0640);
      if (unprivileged)
        for (const char *name : {"work", "work/src", "work/other"})
          testkit::give_to_unprivileged(dir / name);
      write_script(dir / "cross-strip", "OTHER='" + dir / "work/other" + "'\n" + c.then);
      run_spec spec = in_dir(dir / "work");
      spec.unprivileged = unprivileged;
      auto r = install({"-s", "--strip-program=" + dir / "cross-strip", "src", "dest"}, spec);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(entries(dir / "work"), (std::vector<std::string>{"other", "src"}));
      EXPECT_EQ(read_file(dir / "work/other"), "another file\n");
      EXPECT_EQ(testkit::mode_of(dir / "work/other"), 0640u);
      EXPECT_EQ(testkit::lstat_of(dir / "work/other").st_nlink, 1u);
    }
  }
}

// Where /proc is missing, the program runs inside the private directory;
// a path with a slash still leads from where install was started, and a
// name without one is still found through PATH.
TEST(InstallStripProgram, APathLeadsFromTheWorkingDirectoryWithoutProc) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's run-time cannot start without /proc";
#endif
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to enter a root of its own";
  const std::string true_program = testkit::find_command("true");
  if (true_program.empty()) GTEST_SKIP() << "true is not installed";
  testkit::program_root root(testkit::program_path("install"));
  for (const char *directory : {"site", "site/tools", "tools"}) testkit::make_dir(root / directory);
  // A program that succeeds whatever it is given, and needs nothing the
  // root lacks.
  write_file(root / "site/tools/true", read_file(true_program), 0755);
  write_file(root / "tools/found", read_file(true_program), 0755);
  write_file(root / "site/src", "data\n");
  const std::string top = root.path();
  for (const std::string program : {"tools/true", "./tools/true", "/site/tools/true", "found"}) {
    SCOPED_TRACE(program);
    unlink((root / "site/dest").c_str());
    run_spec spec;
    spec.argv = {"install", "-s", "--strip-program=" + program, "src", "dest"};
    spec.env = {"PATH=/tools", "LC_ALL=C", "LD_LIBRARY_PATH=" + root.library_path()};
    spec.in_child = [top] {
      // /proc leaves the root only for this process.
      if (unshare(CLONE_NEWNS) != 0) testkit::child_setup_failed("unshare");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        testkit::child_setup_failed("mount", "/");
      if (umount2((top + "/proc").c_str(), MNT_DETACH) != 0)
        testkit::child_setup_failed("umount2", top + "/proc");
      if (chroot(top.c_str()) != 0) testkit::child_setup_failed("chroot", top);
      if (chdir("/site") != 0) testkit::child_setup_failed("chdir", "/site");
    };
    auto r = testkit::run(root.program(), spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(root / "site/dest"), "data\n");
    EXPECT_EQ(entries(root / "site"), (std::vector<std::string>{"dest", "src", "tools"}));
  }
  // The root's /proc was never taken from anyone else.
  EXPECT_TRUE(exists(root / "proc/self"));
}

TEST(InstallStrip, LaterStepsReportTheirFailures) { later_steps_report_their_failures(); }

// -s, with the copy stripped in a directory of install's own beside the
// destination, and -p, on each file system packages are installed onto.
class InstallStripOnEachFileSystem : public testkit::test_on_file_systems {};

TEST_P(InstallStripOnEachFileSystem, RealStripOnARealProgram) { real_strip_on_a_real_program(); }

TEST_P(InstallStripOnEachFileSystem, RealStripKeepsTimeStampsWithPreserve) {
  real_strip_keeps_time_stamps_with_preserve();
}

TEST_P(InstallStripOnEachFileSystem, PreserveWithoutStrip) { preserve_without_strip(); }

TEST_P(InstallStripOnEachFileSystem, RealStripRefusesWhatIsNoProgram) {
  real_strip_refuses_what_is_no_program();
}

TEST_P(InstallStripOnEachFileSystem, AFailingStripEndsTheRun) { a_failing_strip_ends_the_run(); }

TEST_P(InstallStripOnEachFileSystem, LaterStepsReportTheirFailures) {
  later_steps_report_their_failures();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InstallStripOnEachFileSystem,
                         testing::ValuesIn(testkit::mounted_file_systems),
                         testkit::file_system_name);

}  // namespace
