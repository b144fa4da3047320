// -s: the strip child with a real strip on a real ELF file, with stand-ins
// that record their arguments or fail, and with no strip at all; -p after
// strip; the later failures of the per-file steps.
#include <elf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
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

// A stand-in strip that appends its argument list to `log` and then runs
// `then` (shell code).
void stand_in_strip(const std::string &bin, const std::string &log, const std::string &then) {
  testkit::make_dir(bin);
  write_script(bin + "/strip", "for a; do printf '[%s]' \"$a\"; done >> '" + log +
                                   "'\necho \"$#\" >> '" + log + "'\n" + then);
}

run_spec with_strip_dir(const std::string &cwd, const std::string &bin) {
  run_spec spec = in_dir(cwd);
  spec.env = with_path(spec.env, bin + ":/usr/bin:/bin");
  return spec;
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

// The options of the mount at `where`, from the kernel's table.
std::string mount_options(const std::string &where) {
  std::ifstream table("/proc/self/mounts");
  std::string device, point, type, options, rest;
  while (table >> device >> point >> type >> options && std::getline(table, rest))
    if (point == where) return options;
  return "";
}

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
  stand_in_strip(dir / "bin", log,
                 "for a; do f=$a; done\n"
                 "ls -l \"$f\" | cut -c1-10 >> '" +
                     log + "'\necho stripped >> \"$f\"\n");
  write_file(dir / "src", "data\n");
  set_times(dir / "src", {5, 0}, {7, 0});
  testkit::make_dir(dir / "out");
  auto r =
      install({"-s", "-p", "-m", "711", "src", "out"}, with_strip_dir(dir.path(), dir / "bin"));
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
  stand_in_strip(dir / "bin", log, "");
  write_file(dir / "src", "data");
  write_file(dir / "-x", "dash source");
  testkit::make_dir(dir / "out");
  auto spec = with_strip_dir(dir.path(), dir / "bin");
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

void a_failing_strip_ends_the_run() {
  struct Case {
    std::string name;
    std::string then;
  };
  const Case cases[] = {
      {"exit status", "exit 1\n"},
      {"exit status 255", "exit 255\n"},
      {"signal", "kill -KILL $$\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    stand_in_strip(dir / "bin", dir / "log", c.then);
    for (const char *name : {"a", "b", "c"}) write_file(dir / name, name);
    testkit::make_dir(dir / "out");
    auto r =
        install({"-s", "-m", "644", "a", "b", "c", "out"}, with_strip_dir(dir.path(), dir / "bin"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: strip failed\n");
    // The run ended at the first file, and what was being made for it went
    // with it.
    EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(mark_descriptor_paths(read_file(dir / "log")),
              "[--remove-section=.comment][--remove-section=.note][/proc/self/fd/N/a]3\n");
  }
}

TEST(InstallStrip, AFailingStripEndsTheRun) { a_failing_strip_ends_the_run(); }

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
  testkit::make_dir(dir / "bin");
  write_file(dir / "bin/strip", "#!/bin/sh\nexit 0\n", 0644);
  spec.env = with_path(spec.env, dir / "bin");
  r = install({"-s", "a", "b", "out"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run strip: Permission denied\n"
            "install: strip failed\n");

  // A strip that works once: the line announced for the first file appears
  // once, not once more from the second child's copy of the output buffer.
  write_script(dir / "bin/strip", "/bin/mkdir '" + dir / "ran" + "' 2>/dev/null\n");
  r = install({"-s", "-v", "a", "b", "out"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: strip failed\n");
  EXPECT_EQ(r.out, "`a' -> `out/a'\n");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"a"});
}

TEST(InstallStrip, IgnoredChildSignalDoesNotHideTheOutcome) {
  // An ignored SIGCHLD is inherited through exec; the system would then
  // reap strip itself and its exit status would be lost.
  for (const char *then : {"exit 0\n", "exit 3\n"}) {
    SCOPED_TRACE(then);
    temp_dir dir;
    stand_in_strip(dir / "bin", dir / "log", then);
    write_file(dir / "a", "a");
    run_spec spec = with_strip_dir(dir.path(), dir / "bin");
    spec.in_child = [] { signal(SIGCHLD, SIG_IGN); };
    auto r = install({"-s", "a", "b"}, spec);
    if (std::string(then) == "exit 0\n") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testkit::mode_of(dir / "b"), 0755u);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: strip failed\n");
    }
  }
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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    testkit::remove_tree(dir / "bin");
    stand_in_strip(dir / "bin", "/dev/null", c.then);
    write_file(dir / "work/a", "a");
    testkit::give_to_unprivileged(dir / "work/a");
    run_spec spec = with_strip_dir(dir / "work", dir / "bin");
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
