// install -C (a destination that already is the finished file is left
// alone) and -F (each file, and each directory made, flushed to the disk
// before and after it takes its name): what is left alone and what is
// replaced, as root and as the unprivileged user; that an unchanged file
// is never written; the order of the flushes, and each flush failing.
// The calls a run makes are seen, and failed, through the failure library
// of tests/failio.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/failio_run.h"
#include "tests/file_systems.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"
#include "tests/install_fixtures.h"
#include "tests/locale_fixture.h"

namespace {

using namespace install_test;
using testkit::exists;
using testkit::lstat_of;
using testkit::q;
using testkit::read_file;
using testkit::real_path;
using testkit::same_time;
using testkit::temp_dir;
using testkit::write_file;

constexpr uid_t nobody = testkit::unprivileged_uid;
constexpr gid_t nobody_group = testkit::unprivileged_gid;

// ---- Running install under the failure library. ----

// install with `args`, every call of the kinds the library counts for
// `way` (EIO: every file-system call; ENOSPC: only those that make or
// write something) traced; failing the `fail_at`th of them (0: none), or
// of the functions in `only` when given.
failio::armed_run run_traced(const std::vector<std::string> &args, run_spec spec,
                             const char *way = "EIO", long fail_at = 0,
                             const std::string &only = "") {
  failio::report_place reports;
  const failio::arming traced{.way = way, .fail_at = fail_at, .only = only, .trace = true};
  return failio::run_program("install", args, std::move(spec), traced, reports.file("report"));
}

// The file a call on a descriptor worked on ("fd 5 /tmp/x/d" gives
// "/tmp/x/d"); "" for a call on a name.
std::string file_of(const failio::reported_call &call) {
  if (call.detail.rfind("fd ", 0) != 0) return "";
  const std::size_t blank = call.detail.find(' ', 3);
  return blank == std::string::npos ? "" : call.detail.substr(blank + 1);
}

// The name a call gives something: the last word of a rename's or a
// link's detail ("  s", ".brindle-x s").
std::string target_of(const failio::reported_call &call) {
  const std::size_t blank = call.detail.rfind(' ');
  return blank == std::string::npos ? call.detail : call.detail.substr(blank + 1);
}

bool names_something(const failio::reported_call &call) {
  return call.function == "rename" || call.function == "renameat" || call.function == "renameat2" ||
         call.function == "link" || call.function == "linkat";
}

// ---- What a destination is, for telling whether it was left alone. ----

struct file_state {
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t owner = 0;
  gid_t group = 0;
  timespec accessed{};
  timespec modified{};
  timespec changed{};
  std::string data;
};

file_state state_of(const std::string &path) {
  const struct stat status = lstat_of(path);
  file_state state;
  state.inode = status.st_ino;
  state.mode = status.st_mode;
  state.owner = status.st_uid;
  state.group = status.st_gid;
  state.accessed = status.st_atim;
  state.modified = status.st_mtim;
  state.changed = status.st_ctim;
  if (S_ISREG(status.st_mode)) state.data = read_file(path);
  return state;
}

std::string shown(const timespec &t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

void expect_left_alone(const file_state &before, const std::string &path) {
  const file_state now = state_of(path);
  EXPECT_EQ(now.inode, before.inode) << path << " was replaced";
  EXPECT_EQ(now.data, before.data) << path;
  EXPECT_TRUE(same_time(now.modified, before.modified))
      << path << " modified at " << shown(now.modified) << ", was " << shown(before.modified);
  EXPECT_TRUE(same_time(now.changed, before.changed))
      << path << " changed at " << shown(now.changed) << ", was " << shown(before.changed);
}

// Changes a file's bytes in place, keeping its inode, owner and mode.
void rewrite_in_place(const std::string &path, const std::string &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

void change_owner(const std::string &path, uid_t owner, gid_t group) {
  ASSERT_EQ(lchown(path.c_str(), owner, group), 0) << path;
}

void change_mode(const std::string &path, mode_t mode) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

bool has(const std::vector<std::string> &options, const std::string &option) {
  for (const std::string &given : options)
    if (given == option) return true;
  return false;
}

// ---- -C: left alone, or replaced. ----

const std::string source_data = "the same contents\n";
// The source's times: -p gives the destination these, to the microsecond.
constexpr timespec source_accessed = {1500000000, 111111111};
constexpr timespec source_modified = {1600000000, 123456789};

// A run of `install OPTIONS s d/s` has put its file in place; a second
// run with -C -v and the same options follows, after `between` has made
// (or not made) a difference.
struct compare_case {
  std::string what;
  std::vector<std::string> options;
  bool replaced;
  bool unprivileged = false;
  // Before the first run, with the source s and the directory d in place.
  std::function<void(const temp_dir &)> before_first = {};
  std::function<void(const temp_dir &)> between = {};
  // What the file in place must have after the second run; unset: who ran
  // install, and the process's group.
  std::optional<uid_t> owner = {};
  std::optional<gid_t> group = {};
};

compare_case as_unprivileged(compare_case c) {
  c.unprivileged = true;
  c.what += ", unprivileged";
  return c;
}

// The directory d made set-group-ID with group `group`, owned by `owner`.
std::function<void(const temp_dir &)> set_group_id_directory(uid_t owner, gid_t group) {
  return [=](const temp_dir &dir) {
    change_owner(dir / "d", owner, group);
    change_mode(dir / "d", 02775);
  };
}

std::function<void(const temp_dir &)> on_destination(std::function<void(const std::string &)> f) {
  return [=](const temp_dir &dir) { f(dir / "d/s"); };
}

void what_is_left_alone_and_what_is_replaced() {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  const auto rewrite = [](const std::string &data) {
    return on_destination([=](const std::string &path) { rewrite_in_place(path, data); });
  };
  const auto chmod_to = [](mode_t mode) {
    return on_destination([=](const std::string &path) { change_mode(path, mode); });
  };
  const auto chown_to = [](uid_t owner, gid_t group) {
    return on_destination([=](const std::string &path) { change_owner(path, owner, group); });
  };
  const auto modified_at = [](timespec t) {
    return on_destination([=](const std::string &path) { set_times(path, source_accessed, t); });
  };
  const std::string uid = std::to_string(nobody);
  const std::string gid = std::to_string(nobody_group);
  const compare_case cases[] = {
      // The same file: bytes, permission bits, owner and group.
      {"the same file", {"-m", "644"}, false},
      {"the same file with the default mode", {}, false},
      {"-b backs nothing up", {"-b", "-m", "644"}, false},
      {"numbered backups neither", {"--backup=numbered"}, false},
      {"the owner and group given",
       {"-o", uid, "-g", gid},
       false,
       false,
       {},
       {},
       nobody,
       nobody_group},
      {"the group given", {"-g", gid}, false, false, {}, {}, 0, nobody_group},
      // A new file in a set-group-ID directory gets the directory's group.
      {"the set-group-ID directory's group",
       {},
       false,
       false,
       set_group_id_directory(0, nobody_group),
       {},
       0,
       nobody_group},
      // -p: the source's modification time, to the microsecond (the source
      // has nanoseconds the copy cannot get).
      {"-p, the source's time", {"-p", "-m", "644"}, false},
      {"without -p the times do not count", {}, false, false, {}, modified_at({86400, 0})},

      // Each difference replaces it, backups and messages as always.
      {"other bytes of the same size", {"-b"}, true, false, {}, rewrite("the SAME contents\n")},
      {"a byte more", {}, true, false, {}, rewrite(source_data + "!")},
      {"a byte fewer", {"-b"}, true, false, {}, rewrite(source_data.substr(1))},
      {"empty", {}, true, false, {}, rewrite("")},
      {"other permission bits", {"-b", "-m", "644"}, true, false, {}, chmod_to(0600)},
      {"a set-user-ID bit more", {}, true, false, {}, chmod_to(04755)},
      {"another owner", {"-b"}, true, false, {}, chown_to(nobody, 0), 0, 0},
      {"another owner than -o", {"-o", uid}, true, false, {}, chown_to(0, nobody_group), nobody, 0},
      {"another group than -g", {"-g", gid}, true, false, {}, chown_to(0, 0), 0, nobody_group},
      {"another group than the process's",
       {"-b"},
       true,
       false,
       {},
       chown_to(0, nobody_group),
       0,
       0},
      {"another group than the set-group-ID directory's",
       {},
       true,
       false,
       set_group_id_directory(0, nobody_group),
       chown_to(0, 0),
       0,
       nobody_group},
      {"-p, a microsecond later",
       {"-p"},
       true,
       false,
       {},
       modified_at({source_modified.tv_sec, 123457000})},
      {"-p, the source modified since",
       {"-p", "-b"},
       true,
       false,
       {},
       [](const temp_dir &dir) {
         set_times(dir / "s", source_accessed, {1700000000, 0});
       }},
      // A link is replaced as always, never compared through.
      {"a symbolic link to the same file",
       {"-b", "-m", "644"},
       true,
       false,
       {},
       [](const temp_dir &dir) {
         ASSERT_EQ(rename((dir / "d/s").c_str(), (dir / "d/real").c_str()), 0);
         testkit::make_symlink("real", dir / "d/s");
       }},

      // The unprivileged user, in a directory of its own.
      as_unprivileged({"the same file", {"-m", "644"}, false, false, {}, {}, nobody, nobody_group}),
      as_unprivileged(
          {"-p, the source's time", {"-p", "-b"}, false, false, {}, {}, nobody, nobody_group}),
      as_unprivileged({"the set-group-ID directory's group",
                       {"-m", "644"},
                       false,
                       false,
                       set_group_id_directory(nobody, 0),
                       {},
                       nobody,
                       0}),
      as_unprivileged(
          {"other bytes", {"-b"}, true, false, {}, rewrite("other\n"), nobody, nobody_group}),
      as_unprivileged(
          {"other permission bits", {}, true, false, {}, chmod_to(0700), nobody, nobody_group}),
      as_unprivileged({"another owner",
                       {"-b", "-m", "644"},
                       true,
                       false,
                       {},
                       chown_to(0, nobody_group),
                       nobody,
                       nobody_group}),
      as_unprivileged({"another group",
                       {"-m", "644"},
                       true,
                       false,
                       {},
                       chown_to(nobody, 0),
                       nobody,
                       nobody_group}),
      as_unprivileged({"another group than the set-group-ID directory's",
                       {"-b"},
                       true,
                       false,
                       set_group_id_directory(nobody, 0),
                       chown_to(nobody, nobody_group),
                       nobody,
                       0}),
  };

  for (const compare_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir / "s", source_data, 0644);
    set_times(dir / "s", source_accessed, source_modified);
    testkit::make_dir(dir / "d");
    if (c.unprivileged) testkit::give_to_unprivileged(dir / "d");
    if (c.before_first) c.before_first(dir);
    const run_spec spec = c.unprivileged ? unprivileged_in(dir.path()) : in_dir(dir.path());

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"s", "d/s"});
    run_result r = install(args, spec);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.between) c.between(dir);
    // The file in place lies in an overlay's lower layer: left alone, it
    // is not even copied up.
    testkit::settle(dir);
    const file_state before = state_of(dir / "d/s");
    const std::vector<std::string> listing = entries(dir / "d");

    args.insert(args.begin(), {"-C", "-v"});
    r = install(args, spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bool numbered = has(c.options, "--backup=numbered");
    const bool backup = has(c.options, "-b") || numbered;
    if (!c.replaced) {
      EXPECT_EQ(r.out, "");
      expect_left_alone(before, dir / "d/s");
      EXPECT_EQ(entries(dir / "d"), listing);
    } else {
      const std::string backup_name = numbered ? "d/s.~1~" : "d/s~";
      EXPECT_EQ(r.out, "`s' -> `d/s'" + (backup ? " (backup: `" + backup_name + "')" : "") + "\n");
      const file_state now = state_of(dir / "d/s");
      EXPECT_TRUE(S_ISREG(now.mode));
      EXPECT_NE(now.inode, before.inode);
      EXPECT_EQ(now.data, source_data);
      std::vector<std::string> expected = listing;
      if (backup) {
        expected.push_back(backup_name.substr(2));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lstat_of(dir / backup_name).st_ino, before.inode) << "not the old file";
      }
      EXPECT_EQ(entries(dir / "d"), expected);
      // The file the old one was a link to stays as it was.
      if (exists(dir / "d/real")) {
        EXPECT_EQ(read_file(dir / "d/real"), source_data);
      }
    }
    const file_state now = state_of(dir / "d/s");
    EXPECT_EQ(now.owner, c.owner.value_or(c.unprivileged ? nobody : geteuid()));
    EXPECT_EQ(now.group, c.group.value_or(c.unprivileged ? nobody_group : getegid()));
    if (has(c.options, "-p")) {
      EXPECT_EQ(now.modified.tv_sec, lstat_of(dir / "s").st_mtim.tv_sec);
      EXPECT_EQ(now.modified.tv_nsec, lstat_of(dir / "s").st_mtim.tv_nsec / 1000 * 1000);
    }
    // What replaced it is exactly what -C takes for the same file.
    if (c.replaced) {
      const file_state replaced = state_of(dir / "d/s");
      r = install(args, spec);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "") << "the replacement is not what a third run takes for the same file";
      expect_left_alone(replaced, dir / "d/s");
    }
  }
}

TEST(InstallCompare, WhatIsLeftAloneAndWhatIsReplaced) {
  what_is_left_alone_and_what_is_replaced();
}

// The refusals come before any comparison: a destination that is the
// source, and one this run has just made from another source with the
// same last name, even with the same bytes.
TEST(InstallCompare, RefusalsComeFirst) {
  struct refusal_case {
    std::vector<std::string> args;
    std::string err;
    std::string in_out_f;  // what out/f holds after, "" none
  };
  const refusal_case cases[] = {
      {{"-C", "x/f", "x/f"}, "install: `x/f' and `x/f' are the same file\n", ""},
      {{"-C", "-b", "x/f", "x/./f"}, "install: `x/f' and `x/./f' are the same file\n", ""},
      {{"-C", "x/f", "y/f", "out"},
       "install: will not overwrite just-created `out/f' with `y/f'\n",
       "from x\n"},
      {{"-C", "-v", "x/f", "y/f", "out"},
       "install: will not overwrite just-created `out/f' with `y/f'\n",
       "from x\n"},
      {{"-C", "-t", "out", "x/f", "x/f"},
       "install: will not overwrite just-created `out/f' with `x/f'\n",
       "from x\n"},
  };
  for (const refusal_case &c : cases) {
    std::string trace;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    temp_dir dir;
    testkit::make_dir(dir / "x");
    testkit::make_dir(dir / "y");
    testkit::make_dir(dir / "out");
    // y/f is x/f's twin: the same bytes, mode, owner and group.
    write_file(dir / "x/f", "from x\n", 0755);
    write_file(dir / "y/f", "from x\n", 0755);
    const file_state source = state_of(dir / "x/f");
    const run_result r = install(c.args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, has(c.args, "-v") ? "`x/f' -> `out/f'\n" : "");
    expect_left_alone(source, dir / "x/f");
    EXPECT_EQ(entries(dir / "x"), std::vector<std::string>{"f"});
    if (c.in_out_f.empty()) {
      EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"f"});
      EXPECT_EQ(read_file(dir / "out/f"), c.in_out_f);
    }
  }
}

// Without -C, the second of two sources with one last name is refused
// when the first has replaced the file in place.  With -C that file is
// left alone when it is the same as the first source, and then the second
// must be refused all the same: -C changes what is rewritten, not what a
// run ends with.
TEST(InstallCompare, FileLeftAloneCountsAsJustInstalled) {
  temp_dir dir;
  testkit::make_dir(dir / "x");
  testkit::make_dir(dir / "y");
  testkit::make_dir(dir / "out");
  write_file(dir / "x/f", "from x\n", 0755);
  write_file(dir / "y/f", "from y\n", 0755);
  write_file(dir / "out/f", "from x\n", 0755);
  const std::string refused = "install: will not overwrite just-created `out/f' with `y/f'\n";
  run_result r = install({"x/f", "y/f", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(read_file(dir / "out/f"), "from x\n");
  const file_state before = state_of(dir / "out/f");
  r = install({"-C", "x/f", "y/f", "out"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused);
  expect_left_alone(before, dir / "out/f");

  // With -s the stripped file is compared when it is committed; left alone
  // then, the destination still counts as just installed.
  install_test::stand_in_strip(dir / "bin", "exit 0\n");
  r = install({"-C", "-s", "x/f", "y/f", "out"},
              install_test::with_strip_dir(in_dir(dir.path()), dir / "bin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused);
  expect_left_alone(before, dir / "out/f");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"f"});
}

// Comparing must not leave a trace on the file it leaves alone: its
// access time is a time stamp too.
TEST(InstallCompare, ComparingKeepsTheAccessTime) {
  temp_dir dir;
  write_file(dir / "s", source_data, 0644);
  ASSERT_EQ(install({"-m", "644", "s", "d"}, in_dir(dir.path())).status, 0);
  for (const bool unprivileged : {false, true}) {
    if (unprivileged) {
      if (!testkit::running_as_root()) continue;
      testkit::give_to_unprivileged(dir / "d");
      testkit::give_to_unprivileged(dir.path());
    }
    // Older than its modification: any reading would move it (so the test
    // only looks at its status).
    set_times(dir / "d", {86400, 0}, {2 * 86400, 0});
    const struct stat before = testkit::lstat_of(dir / "d");
    const run_result r = install({"-C", "-m", "644", "s", "d"},
                                 unprivileged ? unprivileged_in(dir.path()) : in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    const struct stat after = testkit::lstat_of(dir / "d");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(same_time(after.st_atim, before.st_atim)) << "accessed at " << shown(after.st_atim);
  }
}

// ---- An unchanged file is never written. ----

// Without -s the decision is made from the source and the destination
// alone: nothing is created, copied, named or removed.  Seen twice: the
// calls that make or write anything, and a destination in a directory
// the user may not write.
TEST(InstallCompare, UnchangedFileIsNeverWritten) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  temp_dir dir;
  write_file(dir / "s", source_data, 0644);
  set_times(dir / "s", source_accessed, source_modified);
  testkit::make_dir(dir / "d");
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"-m", "644"}, {"-b", "-p", "-m", "644"}, {"--backup=numbered"}}) {
    std::string trace;
    for (const std::string &option : options) trace += " " + option;
    SCOPED_TRACE(trace);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"s", "d/s"});
    ASSERT_EQ(install(args, in_dir(dir.path())).status, 0);
    const file_state before = state_of(dir / "d/s");
    const std::vector<std::string> listing = entries(dir / "d");
    args.insert(args.begin(), "-C");
    // Every call that may need room on the file system: opens that
    // create, writes, copies, links, renames, flushes, closes.
    const failio::armed_run run = run_traced(args, in_dir(dir.path()), "ENOSPC");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    ASSERT_FALSE(run.reported.traced.empty()) << "nothing traced";
    for (const failio::reported_call &call : run.reported.traced)
      EXPECT_EQ(call.function, "close") << call.function << " " << call.detail;
    expect_left_alone(before, dir / "d/s");
    EXPECT_EQ(entries(dir / "d"), listing);
    // Nothing was even opened but the source, the destination and its
    // directory (once more through its descriptor, "." in it, for the
    // numbers of its backups).
    const failio::armed_run opens =
        run_traced(args, in_dir(dir.path()), "EIO", 0, "open,openat,open64,openat64");
    for (const failio::reported_call &call : opens.reported.traced)
      EXPECT_TRUE(call.detail == "s" || call.detail == "d/" || call.detail == ".")
          << call.function << " " << call.detail;
  }
}

// The file may be the user's own, or another user's that -o and -g name:
// that one the user may read, but not without moving its access time.
TEST(InstallCompare, UnchangedFileInADirectoryTheUserMayNotWrite) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct owner_case {
    std::string what;
    uid_t owner;
    gid_t group;
    std::vector<std::string> options;  // that name the owner and group
  };
  const owner_case cases[] = {
      {"the user's own file", nobody, nobody_group, {}},
      {"root's file", 0, 0, {"-o", "0", "-g", "0"}},
  };
  for (const owner_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir / "s", source_data, 0644);
    write_file(dir / "other", "other contents\n", 0644);
    testkit::make_dir(dir / "d", 0755);
    ASSERT_EQ(install({"-o", std::to_string(c.owner), "-g", std::to_string(c.group), "-m", "644",
                       "s", "d/s"},
                      in_dir(dir.path()))
                  .status,
              0);
    const file_state before = state_of(dir / "d/s");
    const auto with_options = [&](std::vector<std::string> args) {
      args.insert(args.begin() + (args[0] == "-C" ? 1 : 0), c.options.begin(), c.options.end());
      return args;
    };
    run_result r =
        install(with_options({"-C", "-b", "-m", "644", "s", "d/s"}), unprivileged_in(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_left_alone(before, dir / "d/s");
    // Without -C, or with a file that differs, it would have to be written.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-m", "644", "s", "d/s"},
                                                 {"-C", "-m", "644", "other", "d/s"},
                                                 {"-C", "-m", "600", "s", "d/s"}}) {
      r = install(with_options(args), unprivileged_in(dir.path()));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: cannot remove `d/s': Permission denied\n");
      expect_left_alone(before, dir / "d/s");
    }
    EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"s"});
  }
}

// Another user who may write the directory swaps a file of his own with
// the source's bytes and the attributes asked for in place of the one
// examined, while the run is held just before it opens the destination to
// compare it: what is compared is checked to be the file examined, which
// differs, so the destination is replaced.
TEST(InstallCompare, FileSwappedInAfterExaminationIsNotCompared) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir, scratch;
  testkit::give_to_unprivileged(scratch.path());
  write_file(dir / "src", source_data, 0644);
  testkit::make_dir(dir / "d");
  testkit::give_to_unprivileged(dir / "d");
  std::vector<std::string> args = {
      "-o", std::to_string(nobody), "-g", std::to_string(nobody_group), "-m", "644"};
  args.insert(args.end(), {"src", "d/prog"});
  ASSERT_EQ(install(args, in_dir(dir.path())).status, 0);
  // The file examined has everything but the bytes.
  rewrite_in_place(dir / "d/prog", "the SAME contents\n");
  write_file(dir / "d/twin", source_data, 0644);
  testkit::give_to_unprivileged(dir / "d/twin");
  const ino_t twin = lstat_of(dir / "d/twin").st_ino;

  failio::arming hold;
  // The opens: the destination's directory, the source, the destination.
  hold.plan = "openat64:3:pause";
  hold.pause_ms = 20000;
  hold.release = scratch / "release";
  args.insert(args.begin(), {"-C", "-v"});
  failio::held_run run("install", args, in_dir(dir.path()), hold, scratch / "report");
  const bool held = run.wait_until_held("openat64");
  const failio::report seen = failio::read_report(scratch / "report");
  const std::string held_at = seen.failed.empty() ? "" : seen.failed[0].detail;
  const bool at_the_destination = held && held_at == "prog";
  testkit::child_result swapped;
  if (at_the_destination)
    swapped = testkit::run_in_child(
        [&] { return rename((dir / "d/twin").c_str(), (dir / "d/prog").c_str()) == 0 ? 0 : 1; },
        true);
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << "never held: " << r.err;
  ASSERT_TRUE(at_the_destination) << "held at another open: " << held_at;
  ASSERT_EQ(swapped.status, 0) << "the other user could not swap the file";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "`src' -> `d/prog'\n");
  const file_state now = state_of(dir / "d/prog");
  EXPECT_NE(now.inode, twin) << "the file swapped in was compared and left in place";
  EXPECT_EQ(now.data, source_data);
  EXPECT_EQ(now.owner, nobody);
  EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{"prog"});
}

// How many times install read the file at `path` (its real path).
std::size_t reads_of(const failio::armed_run &run, const std::string &path) {
  std::size_t count = 0;
  for (const failio::reported_call &call : run.reported.traced)
    if ((call.function.rfind("read", 0) == 0 || call.function.rfind("pread", 0) == 0 ||
         call.function == "copy_file_range") &&
        file_of(call) == path)
      ++count;
  return count;
}

// Sizes that differ need no reading; a reading stops at the first byte
// that differs, and reads everything only of a file that is the same.
TEST(InstallCompare, ReadsOnlyWhatTheComparisonNeeds) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  temp_dir dir;
  const std::size_t size = 16 << 20;
  std::string data(size, 'x');
  for (std::size_t i = 0; i < size; i += 4099) data[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "s", data, 0644);
  const std::string dest = real_path(dir.path()) + "/d";
  const std::string source = real_path(dir.path()) + "/s";
  const std::string reading = "read,pread,pread64,copy_file_range";
  const std::vector<std::string> args = {"-C", "-m", "644", "s", "d"};
  auto differing_at = [&](std::size_t at) {
    std::string other = data;
    other[at] ^= 1;
    write_file(dir / "d", other, 0644);
    const failio::armed_run run = run_traced(args, in_dir(dir.path()), "EIO", 0, reading);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(read_file(dir / "d"), data);
    return reads_of(run, dest);
  };

  write_file(dir / "d", data + "!", 0644);
  failio::armed_run run = run_traced(args, in_dir(dir.path()), "EIO", 0, reading);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(read_file(dir / "d"), data);
  EXPECT_EQ(reads_of(run, dest), 0u) << "a destination of another size was read";

  const std::size_t first = differing_at(0);
  const std::size_t middle = differing_at(size / 2);
  const std::size_t last = differing_at(size - 1);
  EXPECT_GE(first, 1u);
  EXPECT_LT(first, middle) << "reading went on past the first difference";
  EXPECT_LT(middle, last) << "reading went on past the first difference";

  run = run_traced(args, in_dir(dir.path()), "EIO", 0, reading);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(reads_of(run, dest), last) << "the same file must be read to its end";
  EXPECT_GE(reads_of(run, source), 1u);
}

// ---- -s -C: the stripped file is what is compared. ----

// A small program with symbols, built with the system's C compiler; ""
// when there is none.  `result` is its exit status.
std::string build_program(const temp_dir &dir, int result) {
  write_file(dir / "prog.c",
             "int helper_symbol(int x) { return x + 1; }\n"
             "int main(void) { return helper_symbol(" +
                 std::to_string(result - 1) + "); }\n");
  const std::string command =
      "cc -g -o '" + dir / "prog" + "' '" + dir / "prog.c" + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return dir / "prog";
}

int exit_status_of(const std::string &program) {
  testkit::run_spec spec;
  spec.argv = {program};
  return testkit::run(program, spec).status;
}

void stripped_program() {
  if (testkit::find_command("strip").empty()) GTEST_SKIP() << "strip is not installed";
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root");
    if (unprivileged && !testkit::running_as_root()) continue;
    temp_dir dir;
    if (build_program(dir, 42).empty()) GTEST_SKIP() << "no C compiler";
    set_times(dir / "prog", source_accessed, source_modified);
    testkit::make_dir(dir / "bin");
    if (unprivileged) testkit::give_to_unprivileged(dir / "bin");
    const run_spec spec = unprivileged ? unprivileged_in(dir.path()) : in_dir(dir.path());
    const std::string installed = dir / "bin/prog";

    // A set-user-ID program too: its mode is compared whole.
    for (const std::vector<std::string> &options : {std::vector<std::string>{"-s"},
                                                    {"-s", "-p", "-m", "555"},
                                                    {"-s", "-b", "-m", "700"},
                                                    {"-s", "-m", "4755"}}) {
      std::string trace;
      for (const std::string &option : options) trace += " " + option;
      SCOPED_TRACE(trace);
      std::vector<std::string> args = options;
      args.insert(args.end(), {"prog", "bin/prog"});
      run_result r = install(args, spec);
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_LT(lstat_of(installed).st_size, lstat_of(dir / "prog").st_size) << "not stripped";
      testkit::settle(dir);
      const file_state before = state_of(installed);
      const std::vector<std::string> listing = entries(dir / "bin");

      args.insert(args.begin(), {"-C", "-v"});
      r = install(args, spec);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      expect_left_alone(before, installed);
      // The stripped copy made for the comparison is gone again, and no
      // backup was made.
      EXPECT_EQ(entries(dir / "bin"), listing);
    }

    // With -p the stripped program in place must also have the source's
    // modification time.
    ASSERT_EQ(install({"-s", "-p", "prog", "bin/prog"}, spec).status, 0);
    set_times(installed, source_accessed, {source_modified.tv_sec + 1, 0});
    const file_state other_time = state_of(installed);
    run_result r = install({"-s", "-p", "-C", "-v", "prog", "bin/prog"}, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "`prog' -> `bin/prog'\n");
    EXPECT_NE(state_of(installed).inode, other_time.inode);
    EXPECT_EQ(state_of(installed).data, other_time.data);
    EXPECT_EQ(lstat_of(installed).st_mtim.tv_sec, source_modified.tv_sec);

    // Without -s the program itself is compared, and it is not the
    // stripped copy in place.
    const file_state stripped = state_of(installed);
    r = install({"-C", "-v", "prog", "bin/prog"}, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "`prog' -> `bin/prog'\n");
    EXPECT_NE(state_of(installed).inode, stripped.inode);
    EXPECT_EQ(read_file(installed), read_file(dir / "prog"));
    // And with -s, the program in place is not what strip makes of it.
    const file_state unstripped = state_of(installed);
    r = install({"-s", "-C", "-v", "prog", "bin/prog"}, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "`prog' -> `bin/prog'\n");
    EXPECT_NE(state_of(installed).inode, unstripped.inode);
    EXPECT_LT(lstat_of(installed).st_size, unstripped.data.size()) << "not stripped";

    // A changed program replaces the stripped one.
    ASSERT_EQ(install({"-s", "prog", "bin/prog"}, spec).status, 0);
    const file_state old = state_of(installed);
    ASSERT_FALSE(build_program(dir, 7).empty());
    r = install({"-s", "-C", "-v", "prog", "bin/prog"}, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "`prog' -> `bin/prog'\n");
    EXPECT_NE(state_of(installed).inode, old.inode);
    EXPECT_EQ(exit_status_of(installed), 7);
    EXPECT_EQ(entries(dir / "bin"), (std::vector<std::string>{"prog", "prog~"}));
  }
}

TEST(InstallCompare, StrippedProgram) { stripped_program(); }

// -C on each file system packages are installed onto.
class InstallCompareOnEachFileSystem : public testkit::test_on_file_systems {};

TEST_P(InstallCompareOnEachFileSystem, WhatIsLeftAloneAndWhatIsReplaced) {
  what_is_left_alone_and_what_is_replaced();
}

TEST_P(InstallCompareOnEachFileSystem, StrippedProgram) { stripped_program(); }

INSTANTIATE_TEST_SUITE_P(FileSystems, InstallCompareOnEachFileSystem,
                         testing::ValuesIn(testkit::mounted_file_systems),
                         testkit::file_system_name);

// ---- -F: the order of the flushes. ----

// The destination d/s (or bin/prog) of each run takes its name only after
// the file is flushed, and its directory is flushed after that.
TEST(InstallFlush, FileBeforeItsNameAndTheDirectoryAfter) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  struct flush_case {
    std::string what;
    std::vector<std::string> args;
    bool dest_exists;
    bool strip = false;
  };
  const flush_case cases[] = {
      {"a new file", {"-F", "s", "d/s"}, false},
      {"replacing", {"-F", "-m", "600", "s", "d/s"}, true},
      {"replacing, with a backup", {"--fsync", "-b", "s", "d/s"}, true},
      {"replacing, numbered backups", {"-F", "--backup=numbered", "s", "d/s"}, true},
      {"-C, a changed file", {"-C", "-F", "s", "d/s"}, true},
      {"into a directory", {"-F", "s", "d"}, true},
      {"-p", {"-F", "-p", "s", "d/s"}, false},
      {"-s", {"-F", "-s", "prog", "d/s"}, true, true},
  };
  for (const flush_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir / "s", source_data, 0644);
    testkit::make_dir(dir / "d");
    if (c.strip) {
      if (testkit::find_command("strip").empty() || build_program(dir, 42).empty()) continue;
    }
    if (c.dest_exists) write_file(dir / "d/s", "old\n", 0644);
    const std::string directory = real_path(dir / "d");
    const failio::armed_run run = run_traced(c.args, in_dir(dir.path()));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(read_file(dir / "d/s"), read_file(dir / (c.strip ? "d/s" : "s")));

    // The call that gives the file the destination's name: the last one
    // that names something "s".
    std::optional<std::size_t> named, file_flushed, directory_flushed;
    std::size_t flushes = 0;
    for (std::size_t i = 0; i < run.reported.traced.size(); ++i) {
      const failio::reported_call &call = run.reported.traced[i];
      if (names_something(call) && target_of(call) == "s") named = i;
      if (call.function != "fsync" && call.function != "fdatasync") continue;
      ++flushes;
      if (file_of(call) == directory)
        directory_flushed = i;
      else
        file_flushed = i;
    }
    ASSERT_TRUE(named.has_value()) << "no call gave the file its name";
    ASSERT_TRUE(file_flushed.has_value()) << "the file was not flushed";
    ASSERT_TRUE(directory_flushed.has_value()) << "the directory was not flushed";
    EXPECT_LT(*file_flushed, *named) << "the file was flushed after taking its name";
    EXPECT_GT(*directory_flushed, *named) << "the directory was flushed before the name was in it";
    EXPECT_EQ(flushes, 2u);
    // Nothing that changes the file comes after its flush.
    for (std::size_t i = *file_flushed; i < run.reported.traced.size(); ++i) {
      const std::string &f = run.reported.traced[i].function;
      EXPECT_TRUE(f != "write" && f != "pwrite64" && f != "copy_file_range" && f != "fchmod" &&
                  f != "fchown" && f != "futimens" && f != "ftruncate")
          << f << " " << run.reported.traced[i].detail << " after the flush";
    }
  }
}

// The flushes of -d and -D, as "fsync PATH" (PATH relative to the working
// directory, "." for itself) and "mkdir NAME" (its last component), in
// the order made; a mkdir of the existing directory "old" is no making.
std::vector<std::string> flushes_and_directories(const failio::armed_run &run,
                                                 const std::string &work) {
  std::vector<std::string> events;
  for (const failio::reported_call &call : run.reported.traced) {
    if (call.function == "mkdir" || call.function == "mkdirat") {
      const std::size_t slash = call.detail.rfind('/');
      const std::string name =
          slash == std::string::npos ? call.detail : call.detail.substr(slash + 1);
      if (name != "old") events.push_back("mkdir " + name);
    } else if (call.function == "fsync" || call.function == "fdatasync") {
      std::string path = file_of(call);
      if (path == work)
        path = ".";
      else if (path.rfind(work + "/", 0) == 0)
        path = path.substr(work.size() + 1);
      events.push_back("fsync " + path);
    }
  }
  return events;
}

TEST(InstallFlush, EachDirectoryMadeWithItsParent) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  struct directory_case {
    std::vector<std::string> args;
    std::vector<std::string> events;
  };
  const directory_case cases[] = {
      {{"-d", "-F", "a/b", "c"},
       {"mkdir a", "fsync a", "fsync .", "mkdir b", "fsync a/b", "fsync a", "mkdir c", "fsync c",
        "fsync ."}},
      // Only what is made: the existing directory is not flushed.
      {{"-dF", "old/new"}, {"mkdir new", "fsync old/new", "fsync old"}},
      {{"-d", "-F", "old"}, {}},
      {{"-d", "-F", "-m", "700", "a/b/"},
       {"mkdir a", "fsync a", "fsync .", "mkdir b", "fsync a/b", "fsync a"}},
      // -D: the destination's parents, then the file and its directory.
      {{"-D", "-F", "s", "a/b/s"},
       {"mkdir a", "fsync a", "fsync .", "mkdir b", "fsync a/b", "fsync a", "fsync a/b/s",
        "fsync a/b"}},
      {{"-D", "-F", "-t", "a/b", "s"},
       {"mkdir a", "fsync a", "fsync .", "mkdir b", "fsync a/b", "fsync a", "fsync a/b/s",
        "fsync a/b"}},
      {{"-D", "-F", "s", "old/s"}, {"fsync old/s", "fsync old"}},
  };
  for (const directory_case &c : cases) {
    std::string trace;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    temp_dir dir;
    write_file(dir / "s", source_data, 0644);
    testkit::make_dir(dir / "old");
    const failio::armed_run run =
        run_traced(c.args, in_dir(dir.path()), "EIO", 0, "mkdir,mkdirat,fsync,fdatasync");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    std::vector<std::string> events = flushes_and_directories(run, real_path(dir.path()));
    // The file's own flush happens before it has its name: it is seen
    // through its descriptor under whatever name it then has.
    for (std::string &event : events)
      if (event.rfind("fsync ", 0) == 0 && event.find("/#") != std::string::npos)
        event = event.substr(0, event.find("/#")) + "/s";
    EXPECT_EQ(events, c.events);
  }
}

// Whatever a directory made gets after its creation (owner, group, mode)
// is on the disk too: no change of its attributes comes after its last
// flush.  `run`'s calls name files relative to the working directory of
// the moment, which starts as `work` and follows chdir and fchdir.
void expect_attributes_flushed(const failio::armed_run &run, const std::string &work,
                               const std::vector<std::string> &made) {
  std::string cwd = work;
  std::map<std::string, std::size_t> last_change, last_flush;
  for (std::size_t i = 0; i < run.reported.traced.size(); ++i) {
    const failio::reported_call &call = run.reported.traced[i];
    const std::string &f = call.function;
    if (f == "chdir") {
      cwd = call.detail[0] == '/' ? call.detail : cwd + "/" + call.detail;
    } else if (f == "fchdir") {
      cwd = file_of(call);
    } else if (f == "chmod" || f == "chown" || f == "lchown") {
      last_change[call.detail[0] == '/' ? call.detail : cwd + "/" + call.detail] = i;
    } else if (f == "fsync" || f == "fdatasync") {
      last_flush[file_of(call)] = i;
    }
  }
  for (const std::string &name : made) {
    const std::string path = work + "/" + name;
    ASSERT_TRUE(last_flush.count(path)) << name << " was not flushed";
    if (last_change.count(path)) {
      EXPECT_LT(last_change[path], last_flush[path])
          << name << " was given its attributes after its last flush";
    }
  }
}

TEST(InstallFlush, AttributesOfEachDirectoryMadeAreFlushed) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  struct attribute_case {
    std::vector<std::string> args;
    std::vector<std::string> made;
  };
  const std::string uid = std::to_string(nobody);
  const attribute_case cases[] = {
      {{"-d", "-F", "-o", uid, "-g", uid, "a/b"}, {"a", "a/b"}},
      {{"-d", "-F", "-m", "2755", "a"}, {"a"}},
      {{"-d", "-F", "-m", "1777", "a"}, {"a"}},
      {{"-D", "-F", "-o", uid, "-g", uid, "s", "a/b/s"}, {"a", "a/b"}},
  };
  for (const attribute_case &c : cases) {
    std::string trace;
    for (const std::string &arg : c.args) trace += " " + arg;
    SCOPED_TRACE(trace);
    temp_dir dir;
    write_file(dir / "s", source_data, 0644);
    const failio::armed_run run = run_traced(c.args, in_dir(dir.path()));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    expect_attributes_flushed(run, real_path(dir.path()), c.made);
  }
}

TEST(InstallFlush, ModeOfIntermediateDirectoriesIsFlushed) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  const std::string uid = std::to_string(nobody);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-d", "-F", "-m", "555", "a/b"},
        {"-d", "-F", "-o", uid, "-m", "2755", "a/b"},
        {"-d", "-F", "-g", uid, "-m", "1777", "a/b"}}) {
    temp_dir dir;
    const failio::armed_run run = run_traced(args, in_dir(dir.path()));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    expect_attributes_flushed(run, real_path(dir.path()), {"a", "a/b"});
  }
}

// ---- -F: each flush failing. ----

struct flush_failure {
  std::string what;
  std::vector<std::string> args;
  long fail_at;  // which fsync fails
  std::string err;
  // Every entry below the working directory but the source, as
  // "NAME=CONTENTS" for a file and "NAME/" for a directory.
  std::vector<std::string> left;
  bool existing = false;  // d/s "old" and d/s~ "older" before the run
};

std::vector<std::string> tree_below(const std::string &root, const std::string &relative = "") {
  std::vector<std::string> found;
  for (const std::string &name : entries(relative.empty() ? root : root + "/" + relative)) {
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    if (inner == "s" || inner == "prog" || inner == "prog.c") continue;
    const std::string path = root + "/" + inner;
    if (S_ISDIR(lstat_of(path).st_mode)) {
      found.push_back(inner + "/");
      const std::vector<std::string> below = tree_below(root, inner);
      found.insert(found.end(), below.begin(), below.end());
    } else {
      found.push_back(inner + "=" + read_file(path));
    }
  }
  return found;
}

TEST(InstallFlush, EachFlushFailingIsReportedOnce) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const std::string new_data = "new\n";
  const std::string file_failed = "install: cannot synchronize `d/s': Input/output error\n";
  const std::string directory_failed =
      "install: cannot synchronize the directory of `d/s'; its new name may not survive a crash: "
      "Input/output error\n";
  auto made_failed = [](const std::string &name) {
    return "install: cannot synchronize " + q(name) + ": Input/output error\n";
  };
  const flush_failure cases[] = {
      // The file's flush: nothing is replaced, no temporary name stays.
      {"a new file", {"-F", "s", "d/s"}, 1, file_failed, {"d/"}},
      {"replacing",
       {"-F", "-b", "s", "d/s"},
       1,
       file_failed,
       {"d/", "d/s=old\n", "d/s~=older\n"},
       true},
      {"replacing, numbered backups",
       {"-F", "--backup=numbered", "s", "d/s"},
       1,
       file_failed,
       {"d/", "d/s=old\n", "d/s~=older\n"},
       true},
      {"-C, a changed file",
       {"-C", "-F", "-b", "s", "d/s"},
       1,
       file_failed,
       {"d/", "d/s=old\n", "d/s~=older\n"},
       true},
      {"into a directory",
       {"-F", "s", "d"},
       1,
       file_failed,
       {"d/", "d/s=old\n", "d/s~=older\n"},
       true},
      // The directory's flush: the file is in place, the old one backed up.
      {"a new file, its directory",
       {"-F", "s", "d/s"},
       2,
       directory_failed,
       {"d/", "d/s=" + new_data}},
      {"replacing, its directory",
       {"-F", "-b", "s", "d/s"},
       2,
       directory_failed,
       {"d/", "d/s=" + new_data, "d/s~=old\n"},
       true},
      {"-C, its directory",
       {"-C", "-F", "s", "d/s"},
       2,
       directory_failed,
       {"d/", "d/s=" + new_data, "d/s~=older\n"},
       true},
      // -d: a directory that may not survive is the last one made.
      {"-d, the first directory", {"-d", "-F", "a/b"}, 1, made_failed("a"), {"a/", "d/"}},
      {"-d, the first's parent", {"-d", "-F", "a/b"}, 2, made_failed("a"), {"a/", "d/"}},
      {"-d, the second directory",
       {"-d", "-F", "a/b"},
       3,
       made_failed("a/b"),
       {"a/", "a/b/", "d/"}},
      {"-d, the second's parent", {"-d", "-F", "a/b"}, 4, made_failed("a/b"), {"a/", "a/b/", "d/"}},
      {"-d, the other operands are made",
       {"-d", "-F", "a", "c"},
       1,
       made_failed("a"),
       {"a/", "c/", "d/"}},
      // -D: no file is installed where its directories may not survive.
      {"-D, the first directory", {"-D", "-F", "s", "a/b/s"}, 1, made_failed("a"), {"a/", "d/"}},
      {"-D, the first's parent", {"-D", "-F", "s", "a/b/s"}, 2, made_failed("a"), {"a/", "d/"}},
      {"-D, the second directory",
       {"-D", "-F", "s", "a/b/s"},
       3,
       made_failed("a/b"),
       {"a/", "a/b/", "d/"}},
      {"-D, the second's parent",
       {"-D", "-F", "s", "a/b/s"},
       4,
       made_failed("a/b"),
       {"a/", "a/b/", "d/"}},
      {"-D, the file",
       {"-D", "-F", "s", "a/b/s"},
       5,
       "install: cannot synchronize `a/b/s': Input/output error\n",
       {"a/", "a/b/", "d/"}},
      {"-D, the file's directory",
       {"-D", "-F", "s", "a/b/s"},
       6,
       "install: cannot synchronize the directory of `a/b/s'; its new name may not survive a "
       "crash: Input/output error\n",
       {"a/", "a/b/", "a/b/s=" + new_data, "d/"}},
      {"-D -t, the second directory",
       {"-D", "-F", "-t", "a/b", "s"},
       3,
       made_failed("a/b"),
       {"a/", "a/b/", "d/"}},
  };
  for (const flush_failure &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir / "s", new_data, 0644);
    testkit::make_dir(dir / "d");
    if (c.existing) {
      write_file(dir / "d/s", "old\n", 0644);
      write_file(dir / "d/s~", "older\n", 0644);
    }
    const failio::armed_run run =
        run_traced(c.args, in_dir(dir.path()), "EIO", c.fail_at, "fsync,fdatasync");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(tree_below(dir.path()), c.left);
  }
}

// With -s the file is flushed where strip left it; failing there, the
// directory made for strip goes too.
TEST(InstallFlush, StrippedProgramFlushFailing) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (testkit::find_command("strip").empty()) GTEST_SKIP() << "strip is not installed";
  temp_dir dir;
  if (build_program(dir, 42).empty()) GTEST_SKIP() << "no C compiler";
  testkit::make_dir(dir / "d");
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    if (existing) write_file(dir / "d/s", "old\n", 0755);
    const failio::armed_run run =
        run_traced({"-s", "-F", "prog", "d/s"}, in_dir(dir.path()), "EIO", 1, "fsync,fdatasync");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "install: cannot synchronize `d/s': Input/output error\n");
    const std::vector<std::string> left =
        existing ? std::vector<std::string>{"d/", "d/s=old\n"} : std::vector<std::string>{"d/"};
    EXPECT_EQ(tree_below(dir.path()), left);
  }
}

}  // namespace
