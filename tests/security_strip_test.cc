// install -s into a directory that another user may write (mode 0777, no
// sticky bit): while strip works on the file, that user renames away every
// temporary entry install has in the directory, the private directory
// included, and puts its own file, a symbolic link or a hard link to one of
// the installing user's files in its place, inside a directory of its own
// where it can.  None of that reaches what install puts in place: the
// installed program is the stripped copy of the source, with the owner and
// mode asked for; the files the other user pointed at are unchanged; and
// nothing of that user's gets the installing user's ownership or a set-ID
// bit.  With a stand-in strip that waits until the swaps are done, and with
// the real strip on a real program while the swaps race it; the same with
// another program named for strip, and a cross toolchain's real strip on a
// program for another machine.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::install;
using testkit::exists;
using testkit::read_file;
using testkit::run_result;
using testkit::run_spec;
using testkit::temp_dir;
using testkit::write_file;

const std::string attackers_text = "the other user's program\n";

// Who installs, and who attacks: root and the unprivileged user, or the
// unprivileged user and yet another one.
struct identities {
  const char *name;
  bool unprivileged_installer;
  uid_t installer() const { return unprivileged_installer ? testkit::unprivileged_uid : 0; }
  uid_t attacker() const {
    return unprivileged_installer ? testkit::unprivileged_uid - 1 : testkit::unprivileged_uid;
  }
};

void PrintTo(const identities &who, std::ostream *os) {
  *os << who.name;
}

// How the attacker fills each place it has emptied.
enum class plant { own_file, symbolic_link, hard_link };

const char *plant_name(plant p) {
  switch (p) {
    case plant::own_file:
      return "its own file";
    case plant::symbolic_link:
      return "a symbolic link";
    case plant::hard_link:
      return "a hard link";
  }
  return "";
}

// Everything that must not change about a file the attacker points at.
struct file_record {
  ino_t inode;
  mode_t mode;
  uid_t owner;
  std::string contents;
};

file_record record_of(const std::string &path) {
  const struct stat status = testkit::lstat_of(path);
  return {status.st_ino, status.st_mode, status.st_uid, read_file(path)};
}

// The file at `path` is still the one recorded as `before`.
void expect_unchanged(const std::string &path, const file_record &before) {
  SCOPED_TRACE(path);
  const file_record now = record_of(path);
  EXPECT_EQ(now.inode, before.inode);
  EXPECT_EQ(now.mode, before.mode);
  EXPECT_EQ(now.owner, before.owner);
  EXPECT_EQ(now.contents, before.contents);
}

// The scene: prog (the source), pub/ (mode 0777, no sticky bit), the
// installing user's own files the attacker points at in mine/ (a program,
// and a file the attacker may write, which it may therefore link to), and
// flags/, where strip and the attacker tell each other how far they are.
struct scene {
  temp_dir dir;
  const identities &who;
  std::string pub = dir / "pub";
  std::string flags = dir / "flags";
  std::string program = dir / "mine/program";
  std::string writable = dir / "mine/writable";

  scene(const identities &ids, const std::string &source) : who(ids) {
    write_file(dir / "prog", source, 0644);
    testkit::make_dir(pub, 0777);
    testkit::make_dir(flags, 0777);
    testkit::make_dir(dir / "mine", 0755);
    write_file(program, "the installing user's program\n", 0755);
    write_file(writable, "a file of the installing user's that others may write\n", 0666);
    for (const std::string &path : {program, writable})
      if (lchown(path.c_str(), who.installer(), who.installer()) != 0)
        ADD_FAILURE() << "lchown " << path << ": " << std::strerror(errno);
  }
  // Options naming the program -s runs, given after -s.
  std::vector<std::string> strip_options;

  std::vector<std::string> args() const {
    std::vector<std::string> args = {"-s"};
    args.insert(args.end(), strip_options.begin(), strip_options.end());
    if (!who.unprivileged_installer) args.insert(args.end(), {"-o", "0", "-g", "0"});
    args.insert(args.end(), {"-m", "4755", "prog", "pub/prog"});
    return args;
  }
  run_spec spec(const std::string &strip_directory) const {
    run_spec spec = install_test::with_strip_dir(install_test::in_dir(dir.path()), strip_directory);
    spec.unprivileged = who.unprivileged_installer;
    return spec;
  }
};

// What the attacker does.
struct attack_plan {
  const scene *s;
  plant how;
  // Waits for strip to say it is waiting, swaps, tells strip to go on;
  // else swaps whatever it finds from the start.
  bool in_step_with_strip;
  // Also puts its plant under the destination's own name before strip
  // goes on.
  bool destination_too;
};

void plant_at(const attack_plan &plan, const std::string &path) {
  switch (plan.how) {
    case plant::own_file: {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd < 0) return;
      if (write(fd, attackers_text.data(), attackers_text.size()) < 0) {
      }
      fchmod(fd, 0755);
      close(fd);
      return;
    }
    case plant::symbolic_link:
      if (symlink(plan.s->program.c_str(), path.c_str()) != 0) {
      }
      return;
    case plant::hard_link:
      if (link(plan.s->writable.c_str(), path.c_str()) != 0) {
      }
      return;
  }
}

// Every swap of one entry of install's: what the attacker can do inside
// it, then the entry renamed away and a plant of its own in its place.
// True when it was renamed away.
bool swap_entry(const attack_plan &plan, const std::string &name, const struct stat &status,
                int serial) {
  const std::string path = plan.s->pub + "/" + name;
  if (S_ISDIR(status.st_mode)) {
    for (const char *inside : {"prog", "strip-temp"}) {
      const std::string target = path + "/" + inside;
      unlink(target.c_str());
      if (symlink(plan.s->program.c_str(), target.c_str()) != 0) {
      }
    }
  }
  const std::string away = plan.s->pub + "/moved-" + std::to_string(serial);
  if (rename(path.c_str(), away.c_str()) != 0) return false;
  if (S_ISDIR(status.st_mode)) {
    if (mkdir(path.c_str(), 0777) != 0) return true;
    chmod(path.c_str(), 0777);
    plant_at(plan, path + "/prog");
  } else {
    plant_at(plan, path);
  }
  return true;
}

// The attacker's body, in a child as the attacking user: the number of
// entries of install's it renamed away, as its exit status (capped).
int attack(const attack_plan &plan, uid_t as) {
  if (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0) return 125;
  const scene &s = *plan.s;
  const std::string waiting = s.flags + "/waiting", go = s.flags + "/go",
                    done = s.flags + "/done";
  int swapped = 0, serial = 0;
  bool told = false;
  // Bounded: a few seconds of looking at most, whatever happens.
  for (long round = 0; round < 200000 && !exists(done); ++round) {
    if (plan.in_step_with_strip && !told && !exists(waiting)) {
      usleep(1000);
      round += 50;
      continue;
    }
    DIR *listing = opendir(s.pub.c_str());
    if (listing == nullptr) return 124;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(listing))
      if (std::strncmp(entry->d_name, ".brindle-", 9) == 0) names.push_back(entry->d_name);
    closedir(listing);
    for (const std::string &name : names) {
      struct stat status;
      if (lstat((s.pub + "/" + name).c_str(), &status) != 0 || status.st_uid == as) continue;
      if (swap_entry(plan, name, status, serial++)) ++swapped;
    }
    if (plan.in_step_with_strip && !told) {
      if (plan.destination_too) plant_at(plan, s.pub + "/prog");
      write_file(go, "");
      told = true;
    }
  }
  return swapped > 100 ? 100 : swapped;
}

// The attacker as a child process, forked at once, while the test process
// has no other thread (a child forked beside running threads may find the
// allocator locked for ever), and held until start().  Its body's result
// is its exit status; one still running after a minute is killed.
class attacker_process {
 public:
  explicit attacker_process(std::function<int()> body) {
    if (pipe2(gate_, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(gate_[1]);
      char c;
      while (read(gate_[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(body());
    }
    close(gate_[0]);
    gate_[0] = -1;
  }
  ~attacker_process() { wait(); }
  attacker_process(const attacker_process &) = delete;
  attacker_process &operator=(const attacker_process &) = delete;

  void start() {
    if (gate_[1] >= 0) close(gate_[1]);
    gate_[1] = -1;
  }
  // Its exit status, or -1.
  int wait() {
    start();
    if (pid_ <= 0) return status_;
    int status = 0;
    for (int i = 0; i < 60000; ++i) {
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
      }
      if (ended < 0 && errno != EINTR) break;
      usleep(1000);
    }
    ADD_FAILURE() << "the attacker did not end";
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status_;
  }

 private:
  int gate_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
};

// After the run: no file below pub/ but the installed one has a set-ID bit,
// and every file with the attacker's text is still the attacker's.
void expect_nothing_of_the_attackers_raised(const scene &s, const std::string &directory) {
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(listing))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(listing);
  for (const std::string &name : names) {
    const std::string path = directory + "/" + name;
    const struct stat status = testkit::lstat_of(path);
    if (S_ISDIR(status.st_mode)) {
      expect_nothing_of_the_attackers_raised(s, path);
      continue;
    }
    if (path == s.pub + "/prog") continue;
    EXPECT_EQ(status.st_mode & 06000, 0u) << path << " has mode " << std::oct << status.st_mode;
    if (S_ISREG(status.st_mode) && read_file(path).find(attackers_text) != std::string::npos) {
      EXPECT_EQ(status.st_uid, s.who.attacker()) << path;
    }
  }
}

// The installed program: `expected` byte for byte, the installing user's
// (root's group with -g 0), mode 4755, no other name.
void expect_installed(const scene &s, const std::string &expected) {
  const std::string installed = s.pub + "/prog";
  ASSERT_TRUE(exists(installed));
  const struct stat status = testkit::lstat_of(installed);
  ASSERT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(read_file(installed), expected);
  EXPECT_EQ(status.st_uid, s.who.installer());
  EXPECT_EQ(status.st_gid, s.who.installer());
  EXPECT_EQ(status.st_mode & 07777, 04755u);
  EXPECT_EQ(status.st_nlink, 1u);
}

const identities identity_cases[] = {
    {"root_installs", false},
    {"unprivileged_installs", true},
};

class SwapsWhileStripping : public testing::TestWithParam<identities> {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  }
};

// Runs install in a thread while the attacker works in a child; returns
// install's result and the attacker's count of swaps.
struct attacked_run {
  run_result install;
  int swapped = -1;
};

attacked_run run_attacked(const scene &s, const attack_plan &plan, const run_spec &spec) {
  attacked_run out;
  testkit::program_path("install");
  attacker_process attacker([&] { return attack(plan, s.who.attacker()); });
  attacker.start();
  std::thread installer([&] {
    out.install = install(s.args(), spec);
    write_file(s.flags + "/done", "");
  });
  installer.join();
  out.swapped = attacker.wait();
  return out;
}

// A stand-in strip that says it is waiting, waits (a few seconds at most)
// until told to go on, then does what strip does: writes the stripped file
// beside its operand and renames it over the operand.
void waiting_strip(const scene &s, const std::string &bin) {
  install_test::stand_in_strip(bin,
                               ": > '" + s.flags + "/waiting'\n"
                               "for i in $(seq 1000); do\n"
                               "  if ls '" + s.flags + "/go' >/dev/null 2>&1; then break; fi\n"
                               "  sleep 0.005\n"
                               "done\n"
                               "for f; do :; done\n"
                               "d=${f%/*}\n"
                               "{ cat \"$f\" && echo stripped; } > \"$d/strip-temp\" || exit 1\n"
                               "mv -f \"$d/strip-temp\" \"$f\"\n");
}

TEST_P(SwapsWhileStripping, ReachNeitherTheInstalledProgramNorTheFilesPointedAt) {
  const identities &who = GetParam();
  for (plant how : {plant::own_file, plant::symbolic_link, plant::hard_link}) {
    for (bool destination_too : {false, true}) {
      SCOPED_TRACE(std::string(plant_name(how)) +
                   (destination_too ? ", and under the destination's name" : ""));
      const std::string source = "the program to install\n";
      scene s(who, source);
      waiting_strip(s, s.dir / "bin");
      const file_record program = record_of(s.program), writable = record_of(s.writable);
      const attacked_run r =
          run_attacked(s, {&s, how, true, destination_too}, s.spec(s.dir / "bin"));
      EXPECT_EQ(r.install.status, 0) << r.install.err;
      EXPECT_EQ(r.install.err, "");
      // The private directory was taken away, and something put in its
      // place.
      EXPECT_GE(r.swapped, 1) << "the attacker found nothing to swap";
      expect_installed(s, source + "stripped\n");
      expect_unchanged(s.program, program);
      expect_unchanged(s.writable, writable);
      expect_nothing_of_the_attackers_raised(s, s.pub);
    }
  }
}

// A small program with a symbol table, built with the system's C compiler
// and stripped by the system's strip as install asks it to; empty paths
// when either is missing.
struct built_program {
  std::string program;
  std::string stripped;
};

built_program build_program(const temp_dir &dir) {
  write_file(dir / "prog.c",
             "int helper_symbol(int x) { return x + 41; }\n"
             "int main(void) { return helper_symbol(1); }\n");
  const std::string built = dir / "built", stripped = dir / "stripped";
  const std::string compile = "cc -g -o '" + built + "' '" + dir / "prog.c" + "' 2>/dev/null";
  if (std::system(compile.c_str()) != 0) return {};
  write_file(stripped, read_file(built), 0755);
  const std::string strip =
      "strip --remove-section=.comment --remove-section=.note '" + stripped + "' 2>/dev/null";
  if (std::system(strip.c_str()) != 0) return {};
  return {built, stripped};
}

// Runs install in `s` while the attacker swaps, with `how`, whatever it
// finds from the start, racing a real strip: the run is refused with
// nothing installed, or installs `stripped`; either way the files pointed
// at keep their contents and mode, and nothing of the attacker's is
// raised.  Whether it installed.
bool race_reaches_nothing(const scene &s, plant how, const run_spec &spec,
                          const std::string &stripped) {
  const file_record program = record_of(s.program), writable = record_of(s.writable);
  const attacked_run r = run_attacked(s, {&s, how, false, false}, spec);
  const std::string err = install_test::mark_temporary_names(r.install.err);
  bool installed = false;
  if (r.install.status == 1 &&
      err == "install: cannot create regular file `pub/prog': Operation not permitted\n") {
    // The attacker swapped the private directory before install could
    // open it: refused, and nothing installed.
    EXPECT_FALSE(exists(s.pub + "/prog"));
  } else {
    EXPECT_EQ(r.install.status, 0) << r.install.err;
    EXPECT_EQ(err, "");
    expect_installed(s, stripped);
    installed = true;
  }
  EXPECT_EQ(record_of(s.program).contents, program.contents);
  EXPECT_EQ(record_of(s.program).mode, program.mode);
  EXPECT_EQ(record_of(s.writable).contents, writable.contents);
  EXPECT_EQ(record_of(s.writable).mode, writable.mode);
  expect_nothing_of_the_attackers_raised(s, s.pub);
  return installed;
}

TEST_P(SwapsWhileStripping, RacingTheRealStripReachNothing) {
  const identities &who = GetParam();
  temp_dir tools;
  const built_program built = build_program(tools);
  if (built.program.empty()) GTEST_SKIP() << "no C compiler or no strip";
  const std::string stripped = read_file(built.stripped);
  ASSERT_NE(stripped, read_file(built.program));
  int installed = 0;
  for (plant how : {plant::own_file, plant::symbolic_link, plant::hard_link}) {
    SCOPED_TRACE(plant_name(how));
    scene s(who, read_file(built.program));
    if (!race_reaches_nothing(s, how, s.spec(s.dir / "no-bin"), stripped)) continue;
    EXPECT_EQ(WEXITSTATUS(std::system((s.pub + "/prog").c_str())), 42);
    ++installed;
  }
  EXPECT_GE(installed, 1);
}

// The entries of `directory` under a name of the form install gives its
// temporary ones.
std::vector<std::string> under_temporary_names(const std::string &directory) {
  std::vector<std::string> names;
  for (const std::string &name : install_test::entries(directory))
    if (install_test::mark_temporary_names(name) == ".brindle-*") names.push_back(name);
  return names;
}

// The attacker's body: renames install's private directory in pub/ away
// (to pub/moved) and lets `plant` put something under its name; as the
// attacker, 0 when it did.
int take_over_private_name(const scene &s, const std::function<bool(const std::string &)> &plant) {
  const uid_t as = s.who.attacker();
  if (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0) return 125;
  for (const std::string &name : under_temporary_names(s.pub)) {
    const std::string path = s.pub + "/" + name;
    if (rename(path.c_str(), (s.pub + "/moved").c_str()) != 0 || !plant(path)) return 1;
    return 0;
  }
  return 2;
}

// A directory of the attacker's own, mode 0777, under `path`, holding a
// file when `holding` says so.
bool plant_directory(const std::string &path, bool holding) {
  if (mkdir(path.c_str(), 0777) != 0 || chmod(path.c_str(), 0777) != 0) return false;
  if (holding) write_file(path + "/kept", attackers_text);
  return true;
}

// Holds install at the `nth` call of `function` (counted alone) for the
// test: the held call is made once the test lets the run go on.  The
// report of the held call names what it works on.
failio::arming hold_at(const char *function, long nth) {
  failio::arming hold;
  hold.way = "pause";
  hold.only = function;
  hold.fail_at = nth;
  hold.pause_ms = 1000;
  return hold;
}

// What the library reports of the call it held: its function and what it
// named, with temporary names marked.
std::string held_call(const std::string &report) {
  const failio::report reported = failio::read_report(report);
  if (reported.failed.empty()) return "nothing held";
  return reported.failed[0].function + " " +
         install_test::mark_temporary_names(reported.failed[0].detail);
}

// install held after the program is in place, where its private directory
// is looked at and removed; meanwhile the attacker renames the directory
// away and puts a directory of its own under its name.  That directory is
// left alone, and the run ends as a success.  (An empty one put there
// between the look and the removal is removed: see SECURITY.md.)
TEST_P(SwapsWhileStripping, ADirectoryPutUnderThePrivateNameIsLeftAlone) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const identities &who = GetParam();
  struct Case {
    const char *name;
    failio::arming hold;
    std::string held;
    bool holding;  // the attacker's directory holds a file
  };
  const Case cases[] = {
      // The third status read by name is the private directory's, after
      // the source's and that of /proc/self/fd.
      {"empty, before it is looked at", hold_at("fstatat64", 3), "fstatat64 .brindle-*", false},
      {"holding a file, before it is looked at", hold_at("fstatat64", 3), "fstatat64 .brindle-*",
       true},
      // The first removal is the private directory's, after the rename
      // that puts the program in place.
      {"holding a file, at its removal", hold_at("unlinkat", 1), "unlinkat .brindle-*", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = "the program to install\n";
    scene s(who, source);
    waiting_strip(s, s.dir / "bin");
    write_file(s.flags + "/go", "");
    attacker_process attacker([&] {
      return take_over_private_name(
          s, [&](const std::string &path) { return plant_directory(path, c.holding); });
    });
    failio::arming hold = c.hold;
    hold.release = s.flags + "/release";
    failio::held_run run("install", s.args(), s.spec(s.dir / "bin"), hold, s.flags + "/report");
    ASSERT_TRUE(run.stop_when_held()) << run.finish().err;
    EXPECT_EQ(held_call(s.flags + "/report"), c.held);
    EXPECT_EQ(attacker.wait(), 0) << "the attacker found no private directory to swap";
    const testkit::run_result &r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_installed(s, source + "stripped\n");
    const std::vector<std::string> theirs = under_temporary_names(s.pub);
    ASSERT_EQ(theirs.size(), 1u) << "the other user's directory is gone";
    const std::string path = s.pub + "/" + theirs[0];
    EXPECT_EQ(testkit::lstat_of(path).st_uid, who.attacker());
    EXPECT_EQ(install_test::entries(path),
              c.holding ? std::vector<std::string>{"kept"} : std::vector<std::string>{});
    if (c.holding) {
      EXPECT_EQ(read_file(path + "/kept"), attackers_text);
    }
  }
}

// The program named for strip, by --strip-program or by STRIPBIN: a
// program of its own name, off PATH, where the system's strip would fail
// on the text installed.
struct named_program {
  const char *how;
  std::vector<std::string> options;
  std::vector<std::string> env;
};

std::vector<named_program> ways_to_name(const std::string &program) {
  return {{"--strip-program", {"--strip-program=" + program}, {}},
          {"STRIPBIN", {}, {"STRIPBIN=" + program}}};
}

TEST_P(SwapsWhileStripping, ReachNothingThroughAnotherProgramNamedForStrip) {
  const identities &who = GetParam();
  const std::string source = "the program to install\n";
  for (const named_program &named : ways_to_name("cross-strip")) {
    for (plant how : {plant::own_file, plant::symbolic_link, plant::hard_link}) {
      SCOPED_TRACE(std::string(named.how) + ", " + plant_name(how));
      scene s(who, source);
      s.strip_options = named.options;
      waiting_strip(s, s.dir / "tools");
      ASSERT_EQ(rename((s.dir / "tools/strip").c_str(), (s.dir / "tools/cross-strip").c_str()), 0);
      const file_record program = record_of(s.program), writable = record_of(s.writable);
      run_spec spec = s.spec(s.dir / "tools");
      spec.env.insert(spec.env.end(), named.env.begin(), named.env.end());
      const attacked_run r = run_attacked(s, {&s, how, true, true}, spec);
      EXPECT_EQ(r.install.status, 0) << r.install.err;
      EXPECT_EQ(r.install.err, "");
      EXPECT_GE(r.swapped, 1) << "the attacker found nothing to swap";
      expect_installed(s, source + "stripped\n");
      expect_unchanged(s.program, program);
      expect_unchanged(s.writable, writable);
      expect_nothing_of_the_attackers_raised(s, s.pub);
    }
  }
}

TEST_P(SwapsWhileStripping, RacingACrossToolchainsStripReachNothing) {
  const identities &who = GetParam();
  temp_dir tools;
  const std::string foreign = install_test::build_foreign_program(tools);
  if (foreign.empty()) GTEST_SKIP() << install_test::no_cross_tools;
  const std::string cross = install_test::cross_tool_prefix + "strip";
  const std::string stripped_path = tools / "stripped";
  write_file(stripped_path, read_file(foreign), 0755);
  testkit::run_spec by_hand;
  by_hand.argv = {cross, "--remove-section=.comment", "--remove-section=.note", stripped_path};
  ASSERT_EQ(testkit::run(testkit::find_command(cross), by_hand).status, 0);
  const std::string stripped = read_file(stripped_path);
  ASSERT_NE(stripped, read_file(foreign));
  int installed = 0;
  for (const named_program &named : ways_to_name(cross)) {
    for (plant how : {plant::own_file, plant::symbolic_link, plant::hard_link}) {
      SCOPED_TRACE(std::string(named.how) + ", " + plant_name(how));
      scene s(who, read_file(foreign));
      s.strip_options = named.options;
      run_spec spec = s.spec(s.dir / "no-bin");
      spec.env.insert(spec.env.end(), named.env.begin(), named.env.end());
      if (race_reaches_nothing(s, how, spec, stripped)) ++installed;
    }
  }
  EXPECT_GE(installed, 1);
}

class PrivateNameTakenOver : public testing::TestWithParam<identities> {
 protected:
  void SetUp() override {
    if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
    if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  }
};

// install held between making its private directory and opening it by
// name; meanwhile the attacker renames the directory away and puts
// something else under the name.  Only a directory of the installing
// user's own, mode 0700, and never through a link, is taken for it: the
// run is refused, nothing is installed, and what was put there, and what
// it leads to, stays as it was.
TEST_P(PrivateNameTakenOver, BeforeItIsOpenedIsRefused) {
  const identities &who = GetParam();
  struct Case {
    const char *name;
    const char *error;  // of the refusal
    // Another user's directory of mode 0700 cannot even be opened by a
    // user without privileges.
    const char *unprivileged_error;
    // Puts it under `path`, as the attacker, in the scene `s`.
    std::function<bool(const scene &s, const std::string &path)> plant;
    // What must be under the name after the run: its owner, its type and
    // permission bits, and the names in it.
    std::function<uid_t(const scene &s)> owner;
    mode_t type_and_mode;
    std::vector<std::string> inside;
  };
  const auto installer = [](const scene &s) { return s.who.installer(); };
  const auto attacker = [](const scene &s) { return s.who.attacker(); };
  const Case cases[] = {
      {"a directory of the other user's, mode 0700",
       "Operation not permitted",
       "Permission denied",
       [](const scene &, const std::string &path) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0700) == 0;
       },
       attacker, S_IFDIR | 0700, {}},
      {"a directory of the installing user's, mode 0777",
       "Operation not permitted",
       "Operation not permitted",
       [](const scene &s, const std::string &path) {
         return rename((s.pub + "/shared").c_str(), path.c_str()) == 0;
       },
       installer, S_IFDIR | 0777, {"kept"}},
      {"a symbolic link to a directory of the installing user's, mode 0700",
       "Not a directory",
       "Not a directory",
       [](const scene &s, const std::string &path) {
         return symlink((s.dir / "mine/private").c_str(), path.c_str()) == 0;
       },
       attacker, S_IFLNK | 0777, {}},
      {"a file of the other user's",
       "Not a directory",
       "Not a directory",
       [](const scene &, const std::string &path) {
         write_file(path, attackers_text, 0666);
         return true;
       },
       attacker, S_IFREG | 0666, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    scene s(who, "the program to install\n");
    waiting_strip(s, s.dir / "bin");
    write_file(s.flags + "/go", "");
    // The installing user's: a directory others may write, in pub/, and
    // one of its own that nobody else may enter, each holding a file.
    for (const auto &[path, mode] : {std::pair{s.pub + "/shared", 0777}, {s.dir / "mine/private", 0700}}) {
      testkit::make_dir(path, static_cast<mode_t>(mode));
      write_file(path + "/kept", "the installing user's\n", 0644);
      for (const std::string &name : {path, path + "/kept"})
        ASSERT_EQ(lchown(name.c_str(), who.installer(), who.installer()), 0) << name;
    }
    attacker_process attacker([&] {
      return take_over_private_name(s, [&](const std::string &path) { return c.plant(s, path); });
    });
    // The third open by name is the private directory's, after those of
    // the destination's directory and of the source.
    failio::arming hold = hold_at("openat64", 3);
    hold.release = s.flags + "/release";
    failio::held_run run("install", s.args(), s.spec(s.dir / "bin"), hold, s.flags + "/report");
    ASSERT_TRUE(run.stop_when_held()) << run.finish().err;
    EXPECT_EQ(held_call(s.flags + "/report"), "openat64 .brindle-*");
    EXPECT_EQ(attacker.wait(), 0) << "the attacker found no private directory to take over";
    const testkit::run_result &r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: cannot create regular file `pub/prog': " +
                         std::string(who.unprivileged_installer ? c.unprivileged_error : c.error) +
                         "\n");
    EXPECT_FALSE(exists(s.pub + "/prog"));
    const std::vector<std::string> planted = under_temporary_names(s.pub);
    ASSERT_EQ(planted.size(), 1u) << "what was put under the name is gone";
    const std::string path = s.pub + "/" + planted[0];
    const struct stat status = testkit::lstat_of(path);
    EXPECT_EQ(status.st_uid, c.owner(s));
    EXPECT_EQ(status.st_mode, c.type_and_mode);
    if (S_ISDIR(status.st_mode)) {
      EXPECT_EQ(install_test::entries(path), c.inside);
    }
    EXPECT_EQ(install_test::entries(s.dir / "mine/private"), std::vector<std::string>{"kept"});
    EXPECT_EQ(read_file(s.dir / "mine/private/kept"), "the installing user's\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Install, PrivateNameTakenOver, testing::ValuesIn(identity_cases),
                         testkit::case_name<identities>);

INSTANTIATE_TEST_SUITE_P(Install, SwapsWhileStripping, testing::ValuesIn(identity_cases),
                         testkit::case_name<identities>);

}  // namespace
