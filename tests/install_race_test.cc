// Runs of install racing to replace one destination, each with a backup.
// With numbered backups every version that was ever at the destination
// ends under its name or under exactly one backup; with a simple backup
// the destination and the backup each hold one whole version.  Either
// way every run succeeds, nothing else is left beside them, and a reader
// looking at the destination's name all along never finds it missing.
// The runs race freely for a number of rounds, and each protocol is also
// walked through the one interleaving that matters to it: a run held just
// before it puts its file in place while another runs to completion.  A
// run that finds no destination is held before it links its file in,
// while another makes the name: what took the name is then backed up as
// a destination found there would be.  Runs racing to a destination that
// does not exist yet keep every version too.  Other changes made while a
// run is held: the destination removed before it is moved, its directory
// replaced by another.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/file_systems.h"
#include "tests/in_child.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entries;
using install_test::install;
using testkit::read_file;
using testkit::run_result;
using testkit::run_spec;
using testkit::temp_dir;
using testkit::write_file;

constexpr int racing_runs = 8;
constexpr int rounds = 20;

// Version k's contents: distinct, and some pages long, so that a partial
// copy shows.
std::string version(int k) {
  std::string text;
  const std::string line = "version " + std::to_string(k) + " of the installed file\n";
  while (text.size() < 8192 + 1000 * static_cast<std::size_t>(k)) text += line;
  return text;
}

// Which whole version a file holds, or -1.
int version_in(const std::string &path) {
  const std::string text = read_file(path);
  for (int k = 0; k <= racing_runs; ++k)
    if (text == version(k)) return k;
  return -1;
}

// Holds forked children just before they exec until all are ready, so
// that the runs start together.
class starting_gate {
 public:
  starting_gate() {
    if (pipe2(release_, O_CLOEXEC) != 0 || pipe2(ready_, O_CLOEXEC) != 0)
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~starting_gate() {
    for (int fd : {release_[0], release_[1], ready_[0], ready_[1]})
      if (fd >= 0) close(fd);
  }
  starting_gate(const starting_gate &) = delete;
  starting_gate &operator=(const starting_gate &) = delete;

  // For a run_spec's in_child.
  std::function<void()> hold() const {
    return [release = release_[0], keep = release_[1], ready = ready_[1]] {
      close(keep);
      char c = 'r';
      if (write(ready, &c, 1) != 1) testkit::child_setup_failed("write to the starting gate");
      while (read(release, &c, 1) < 0 && errno == EINTR) {
      }
    };
  }
  // Waits (at most ten seconds) until `children` are held, then lets them
  // all go.  False when they did not all get there.
  bool open_when_ready(int children) {
    for (int held = 0; held < children;) {
      pollfd p = {ready_[0], POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char c;
      if (read(ready_[0], &c, 1) == 1) ++held;
      if (held == children) {
        close(release_[1]);
        release_[1] = -1;
        return true;
      }
    }
    close(release_[1]);
    release_[1] = -1;
    return false;
  }

 private:
  int release_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
};

// A reader looking at a name in a tight loop from start() to stop(),
// counting the looks that found nothing there (with `once_seen`, only
// those after a look that found it: a name not made yet is not missing).
class name_watch {
 public:
  explicit name_watch(std::string path, bool once_seen = false)
      : path_(std::move(path)), once_seen_(once_seen) {}
  ~name_watch() { stop(); }
  // Returns once the reader has looked (five seconds at most): on a busy
  // machine its thread may otherwise first run after the runs it is to
  // watch are over.
  void start() {
    running_ = true;
    looker_ = std::thread([this] {
      struct stat status;
      bool seen = !once_seen_;
      while (running_) {
        if (lstat(path_.c_str(), &status) == 0)
          seen = true;
        else if (errno == ENOENT && seen)
          ++misses_;
        ++looks_;
      }
    });
    for (int i = 0; i < 5000 && looks_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    running_ = false;
    if (looker_.joinable()) looker_.join();
  }
  long looks() const { return looks_; }
  long misses() const { return misses_; }

 private:
  std::string path_;
  bool once_seen_;
  std::thread looker_;
  std::atomic<bool> running_{false};
  std::atomic<long> looks_{0};
  std::atomic<long> misses_{0};
};

// The scratch directory: sources/v1..v8 (everybody may read them) and
// pub/, where the destination "dest" holds version 0 (or is not there
// yet); pub/ belongs to the unprivileged user when the runs are that
// user's.
struct race_scene {
  temp_dir dir;
  std::string pub = dir / "pub";
  bool unprivileged;

  explicit race_scene(bool as_unprivileged) : unprivileged(as_unprivileged) {
    testkit::make_dir(dir / "sources");
    for (int k = 1; k <= racing_runs; ++k)
      write_file(source(k), version(k), 0644);
  }
  std::string source(int k) const { return dir / ("sources/v" + std::to_string(k)); }
  std::string dest() const { return pub + "/dest"; }
  // A fresh pub/ holding only the old destination, root's when
  // `destination_of_another`, which lies in an overlay's lower layer;
  // without `with_destination`, an empty pub/.
  void reset(bool destination_of_another = false, bool with_destination = true) {
    testkit::remove_tree(pub);
    testkit::make_dir(pub, 0755);
    if (with_destination) write_file(dest(), version(0), 0644);
    if (unprivileged) {
      testkit::give_to_unprivileged(pub);
      if (with_destination && !destination_of_another) testkit::give_to_unprivileged(dest());
    }
    testkit::settle(dir);
  }
  run_spec spec() const {
    run_spec spec = install_test::in_dir(pub);
    spec.unprivileged = unprivileged;
    return spec;
  }
};

std::vector<std::string> backup_options(bool numbered) {
  return {numbered ? "--backup=numbered" : "--backup=simple"};
}

// What pub/ must hold after runs with numbered backups, when `versions`
// were each at the destination at some time (the old one, if any, and
// every one installed): the destination and one backup for each but one,
// holding every version exactly once, each file with no other name.
void expect_every_version_once(const race_scene &s, const std::vector<int> &versions) {
  static const std::regex numbered(R"(dest\.~[1-9][0-9]*~)");
  const std::vector<std::string> names = entries(s.pub);
  std::map<int, std::vector<std::string>> holders;
  int backups = 0;
  for (const std::string &name : names) {
    if (name != "dest") {
      EXPECT_TRUE(std::regex_match(name, numbered)) << "left in the directory: " << name;
      ++backups;
    }
    const struct stat status = testkit::lstat_of(s.pub + "/" + name);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(status.st_nlink, 1u) << name << " has other names";
    holders[version_in(s.pub + "/" + name)].push_back(name);
  }
  EXPECT_EQ(backups, static_cast<int>(versions.size()) - 1);
  EXPECT_EQ(holders.count(-1), 0u) << "not a whole version: " << holders[-1][0];
  for (int k : versions) {
    auto found = holders.find(k);
    if (found == holders.end()) {
      ADD_FAILURE() << "version " << k << " was lost";
      continue;
    }
    EXPECT_EQ(found->second.size(), 1u) << "version " << k << " is kept " << found->second.size()
                                         << " times, first as " << found->second[0];
  }
}

// With a simple backup: the destination holds an installed version whole,
// the backup another whole version, and nothing else is there.
void expect_destination_and_backup(const race_scene &s) {
  const std::vector<std::string> names = entries(s.pub);
  ASSERT_EQ(names, (std::vector<std::string>{"dest", "dest~"}));
  const int in_place = version_in(s.dest());
  const int backed_up = version_in(s.pub + "/dest~");
  EXPECT_GE(in_place, 1) << "the destination is not an installed version whole";
  EXPECT_GE(backed_up, 0) << "the backup is not a version whole";
  // The backup is what the destination held before some run replaced it,
  // never the file that is there now.
  EXPECT_NE(in_place, backed_up);
  EXPECT_EQ(testkit::lstat_of(s.dest()).st_nlink, 1u);
  EXPECT_EQ(testkit::lstat_of(s.pub + "/dest~").st_nlink, 1u);
}

struct race_case {
  const char *name;
  bool numbered;
  bool unprivileged;
  // The destination is root's at first, which the unprivileged user may
  // not link to under fs.protected_hardlinks: the runs that find it there
  // take the road where links are refused, the others the usual one.
  bool destination_of_another = false;
  // There is no destination at first: the runs that find none make their
  // file without a name, and each of them but the first to take the name
  // finds it taken.
  bool destination_absent = false;
};

void PrintTo(const race_case &c, std::ostream *os) {
  *os << c.name;
}

const race_case race_cases[] = {
    {"numbered", true, false},
    {"numbered_unprivileged", true, true},
    {"simple", false, false},
    {"simple_unprivileged", false, true},
    {"numbered_where_links_are_refused_unprivileged", true, true, true},
};

const race_case new_destination_race_cases[] = {
    {"Numbered", true, false, false, true},
    {"NumberedUnprivileged", true, true, false, true},
    {"Simple", false, false, false, true},
    {"SimpleUnprivileged", false, true, false, true},
};

class RacingInstalls : public testkit::table_on_file_systems<race_case> {
 protected:
  void SetUp() override {
    if (the_case().unprivileged && !testkit::running_as_root())
      GTEST_SKIP() << testkit::needs_root;
    if (the_case().destination_of_another && !install_test::hard_links_protected())
      GTEST_SKIP() << install_test::links_not_protected;
    table_on_file_systems::SetUp();
  }
};

TEST_P(RacingInstalls, KeepEveryVersionAndNeverLeaveTheNameMissing) {
  const race_case &c = the_case();
  race_scene s(c.unprivileged);
  // The program's copy is made once, before the runs' threads ask for it.
  testkit::program_path("install");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    s.reset(c.destination_of_another, !c.destination_absent);
    name_watch reader(s.dest(), c.destination_absent);
    starting_gate gate;
    std::vector<run_result> results(racing_runs);
    std::vector<std::thread> runs;
    reader.start();
    for (int k = 1; k <= racing_runs; ++k) {
      run_spec spec = s.spec();
      spec.in_child = gate.hold();
      spec.timeout_seconds = 30;
      std::vector<std::string> args = backup_options(c.numbered);
      args.insert(args.end(), {s.source(k), "dest"});
      runs.emplace_back([&results, k, args, spec] { results[k - 1] = install(args, spec); });
    }
    EXPECT_TRUE(gate.open_when_ready(racing_runs)) << "the runs did not all start";
    for (std::thread &run : runs) run.join();
    reader.stop();

    for (int k = 1; k <= racing_runs; ++k) {
      EXPECT_EQ(results[k - 1].status, 0) << "run " << k << ": " << results[k - 1].err;
      EXPECT_EQ(results[k - 1].err, "") << "run " << k;
    }
    EXPECT_GT(reader.looks(), 0);
    EXPECT_EQ(reader.misses(), 0) << "the destination's name was missing";
    if (c.numbered) {
      std::vector<int> versions = {1, 2, 3, 4, 5, 6, 7, 8};
      if (!c.destination_absent) versions.insert(versions.begin(), 0);
      expect_every_version_once(s, versions);
    } else {
      expect_destination_and_backup(s);
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Install, RacingInstalls,
                         testing::ValuesIn(testkit::on_usual_file_system(race_cases)),
                         testkit::case_on_file_system_name<race_case>);

INSTANTIATE_TEST_SUITE_P(FileSystems, RacingInstalls,
                         testing::ValuesIn(testkit::on_mounted_file_systems(
                             race_cases, {"numbered", "simple_unprivileged"})),
                         testkit::case_on_file_system_name<race_case>);

INSTANTIATE_TEST_SUITE_P(NewDestination, RacingInstalls,
                         testing::ValuesIn(testkit::on_usual_file_system(new_destination_race_cases)),
                         testkit::case_on_file_system_name<race_case>);

// ---- One run held at the moment it puts its file in place. ----

class HeldInstalls : public testkit::table_on_file_systems<race_case> {
 protected:
  void SetUp() override {
    if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
    if (the_case().unprivileged && !testkit::running_as_root())
      GTEST_SKIP() << testkit::needs_root;
    if (the_case().destination_of_another && !install_test::hard_links_protected())
      GTEST_SKIP() << install_test::links_not_protected;
    table_on_file_systems::SetUp();
  }
};

// Run A is held by the failure library just before the call that puts its
// file in place (the exchange, with either kind of backup), and stopped
// there; run B then installs from start to end; then A goes on.  A
// numbered A finds that it displaced B's version, not the one it backed
// up; a simple A backs up B's version; neither may leave the destination's
// name free meanwhile.
TEST_P(HeldInstalls, TheOtherRunCompletesInBetween) {
  const race_case &c = the_case();
  race_scene s(c.unprivileged);
  s.reset(c.destination_of_another);
  testkit::program_path("install");
  failio::report_place reports;

  failio::arming hold;
  hold.way = "pause";
  // The exchange is the one kernel rename with flags; where links to the
  // old file are refused, the second, after the new file has taken the
  // backup number.
  hold.only = "renameat2";
  hold.fail_at = c.destination_of_another ? 2 : 1;
  hold.pause_ms = 1000;
  std::vector<std::string> args_a = backup_options(c.numbered);
  args_a.insert(args_a.end(), {s.source(1), "dest"});
  failio::held_run a("install", args_a, s.spec(), hold, reports.file("held"));
  // Stopped there, A stays held however long B takes.
  const bool held_and_stopped = a.stop_when_held();

  name_watch reader(s.dest());
  reader.start();
  std::vector<std::string> args_b = backup_options(c.numbered);
  args_b.insert(args_b.end(), {s.source(2), "dest"});
  const run_result b = held_and_stopped ? install(args_b, s.spec()) : run_result{};
  const bool a_still_held = !a.done();
  const run_result &a_result = a.finish();
  reader.stop();

  ASSERT_TRUE(held_and_stopped) << "run A was never held before putting its file in place: "
                                << a_result.err;
  EXPECT_TRUE(a_still_held);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(a_result.status, 0) << a_result.err;
  EXPECT_EQ(a_result.err, "");
  EXPECT_GT(reader.looks(), 0);
  EXPECT_EQ(reader.misses(), 0) << "the destination's name was missing";
  // A took the name last.
  EXPECT_EQ(version_in(s.dest()), 1);
  if (c.numbered) {
    expect_every_version_once(s, {0, 1, 2});
  } else {
    // The backup is what A displaced: B's version, as if the runs had
    // come one after the other.
    expect_destination_and_backup(s);
    EXPECT_EQ(version_in(s.pub + "/dest~"), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Install, HeldInstalls,
                         testing::ValuesIn(testkit::on_usual_file_system(race_cases)),
                         testkit::case_on_file_system_name<race_case>);

INSTANTIATE_TEST_SUITE_P(FileSystems, HeldInstalls,
                         testing::ValuesIn(testkit::on_mounted_file_systems(
                             race_cases, {"numbered_unprivileged"})),
                         testkit::case_on_file_system_name<race_case>);

// ---- A new name taken while a run is held before it links its file. ----

// Run A finds no destination and makes its file without a name; held by
// the failure library just before it links that file in, it waits while
// run B installs the same name from start to end.  A then finds the name
// taken and replaces what is there as it would any destination, through
// a temporary name: both succeed, A's version is in place, nothing else
// is left, and the name is never missing once B has made it.
TEST(NewNameTakenMeanwhile, IsReplaced) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root");
    if (unprivileged && !testkit::running_as_root()) continue;
    race_scene s(unprivileged);
    s.reset();
    ASSERT_EQ(unlink(s.dest().c_str()), 0);
    testkit::program_path("install");
    failio::report_place reports;
    failio::arming hold;
    hold.plan = "linkat:1:pause";
    hold.pause_ms = 20000;
    hold.release = reports.file("release");
    failio::held_run a("install", {s.source(1), "dest"}, s.spec(), hold, reports.file("held"));
    const bool held = a.wait_until_held("linkat");
    const run_result b = held ? install({s.source(2), "dest"}, s.spec()) : run_result{};
    const int b_version = version_in(s.dest());
    name_watch reader(s.dest());
    reader.start();
    a.let_go();
    const run_result &a_result = a.finish();
    reader.stop();

    ASSERT_TRUE(held) << "run A was never held before linking its file: " << a_result.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b_version, 2);
    EXPECT_EQ(a_result.status, 0) << a_result.err;
    EXPECT_EQ(a_result.err, "");
    EXPECT_EQ(reader.misses(), 0) << "the destination's name was missing";
    EXPECT_EQ(version_in(s.dest()), 1);
    EXPECT_EQ(testkit::lstat_of(s.dest()).st_nlink, 1u);
    EXPECT_EQ(testkit::lstat_of(s.dest()).st_uid, unprivileged ? testkit::unprivileged_uid : 0u);
    EXPECT_EQ(entries(s.pub), std::vector<std::string>{"dest"});
  }
}

// With backups, what took the name meanwhile is backed up as any
// destination found there would be: B's version takes the backup name of
// the kind asked for, chosen from the backups there when A finds the name
// taken (with `existing`, a numbered one once one is there), by the road
// A's file system gives it, and A announces it.  A run whose file has a
// name from the start (where files cannot be made without one, or with
// -s) finds the name taken when it puts its file in place.
struct taken_case {
  const char *name;
  const char *option;
  const char *backup;  // the name B's version must end under
  // The failure library's plan for A: the call held ("pause"), and the
  // calls refused on the road of another file system.
  const char *plan = "linkat:1:pause";
  const char *held = "linkat";
  bool strip = false;  // A runs with -s (and a strip that leaves the file alone)
  // A numbered backup of version 3, dest.~4~, is made while A is held.
  bool numbered_backup_made_meanwhile = false;
  // B runs as root, and A as the unprivileged user may not link to B's
  // file (under fs.protected_hardlinks).
  bool made_by_root = false;
  // Names can neither be exchanged nor linked: the destination's name is
  // missing while B's file moves aside.
  bool name_may_be_missing = false;
};

void PrintTo(const taken_case &c, std::ostream *os) {
  *os << c.name;
}

// Links to other files than the one A made refused: the first link is
// that of A's file, found taken, the second gives it a temporary name.
constexpr const char *links_refused = "linkat:1:pause,linkat:2+:EPERM";
constexpr const char *no_exchanges = "renameat2:1+:EINVAL,linkat:1:pause";
constexpr const char *no_exchanges_or_links = "renameat2:1+:EINVAL,linkat:1:pause,linkat:2+:EPERM";
// Files made under a temporary name, held at the mode given just before
// the file is put in place.
constexpr const char *no_unnamed_files = "O_TMPFILE:1+:EOPNOTSUPP,fchmod:1:pause";

const taken_case taken_cases[] = {
    {"Numbered", "--backup=numbered", "dest.~1~"},
    {"Simple", "--backup=simple", "dest~"},
    {"Existing", "--backup=existing", "dest~"},
    {"ExistingAfterANumberedBackup", "--backup=existing", "dest.~5~", "linkat:1:pause", "linkat",
     false, true},
    {"NumberedOverAnotherUsersFile", "--backup=numbered", "dest.~1~", "linkat:1:pause", "linkat",
     false, false, true},
    {"NumberedWhereLinksAreRefused", "--backup=numbered", "dest.~1~", links_refused},
    {"NumberedWithoutExchanges", "--backup=numbered", "dest.~1~", no_exchanges},
    {"SimpleWithoutExchanges", "--backup=simple", "dest~", no_exchanges},
    {"NumberedWithoutExchangesOrLinks", "--backup=numbered", "dest.~1~", no_exchanges_or_links,
     "linkat", false, false, false, true},
    {"SimpleWithoutExchangesOrLinks", "--backup=simple", "dest~", no_exchanges_or_links, "linkat",
     false, false, false, true},
    {"NumberedWithoutUnnamedFiles", "--backup=numbered", "dest.~1~", no_unnamed_files, "fchmod"},
    {"SimpleWithoutUnnamedFiles", "--backup=simple", "dest~", no_unnamed_files, "fchmod"},
    {"NumberedStripped", "--backup=numbered", "dest.~1~", "fchmod:1:pause", "fchmod", true},
    {"SimpleStripped", "--backup=simple", "dest~", "fchmod:1:pause", "fchmod", true},
};

class NewNameTakenWithBackups : public testing::TestWithParam<taken_case> {
 protected:
  void SetUp() override {
    if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
    if (GetParam().made_by_root && !testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
    if (GetParam().made_by_root && !install_test::hard_links_protected())
      GTEST_SKIP() << install_test::links_not_protected;
  }
};

TEST_P(NewNameTakenWithBackups, WhatTookItIsBackedUp) {
  const taken_case &c = GetParam();
  const bool numbered = std::strstr(c.backup, ".~") != nullptr;
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root");
    if (unprivileged && !testkit::running_as_root()) continue;
    // Root may link to any file.
    if (c.made_by_root && !unprivileged) continue;
    race_scene s(unprivileged);
    s.reset(false, false);
    testkit::program_path("install");
    failio::report_place reports;
    failio::arming hold;
    hold.plan = c.plan;
    hold.pause_ms = 20000;
    hold.release = reports.file("release");
    run_spec spec_a = s.spec();
    std::vector<std::string> args_a = {"-v", c.option, s.source(1), "dest"};
    if (c.strip) {
      install_test::stand_in_strip(s.dir / "bin", "exit 0\n");
      spec_a = install_test::with_strip_dir(spec_a, s.dir / "bin");
      args_a.insert(args_a.begin(), "-s");
    }
    failio::held_run a("install", args_a, spec_a, hold, reports.file("held"));
    const bool held = a.wait_until_held(c.held);
    std::vector<std::string> expected_names = {"dest", c.backup};
    std::vector<int> versions = {1, 2};
    if (held && c.numbered_backup_made_meanwhile) {
      write_file(s.pub + "/dest.~4~", version(3), 0644);
      if (unprivileged) testkit::give_to_unprivileged(s.pub + "/dest.~4~");
      expected_names.push_back("dest.~4~");
      versions.push_back(3);
    }
    std::sort(expected_names.begin(), expected_names.end());
    run_spec spec_b = s.spec();
    if (c.made_by_root) spec_b.unprivileged = false;
    const run_result b = held ? install({c.option, s.source(2), "dest"}, spec_b) : run_result{};
    const int b_version = version_in(s.dest());
    name_watch reader(s.dest());
    reader.start();
    a.let_go();
    const run_result &a_result = a.finish();
    reader.stop();

    ASSERT_TRUE(held) << "run A was never held at its " << c.held << ": " << a_result.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b_version, 2);
    EXPECT_EQ(a_result.status, 0) << a_result.err;
    EXPECT_EQ(a_result.err, "");
    EXPECT_EQ(a_result.out,
              "`" + s.source(1) + "' -> `dest' (backup: `" + std::string(c.backup) + "')\n");
    if (!c.name_may_be_missing) {
      EXPECT_EQ(reader.misses(), 0) << "the destination's name was missing";
    }
    ASSERT_EQ(entries(s.pub), expected_names);
    EXPECT_EQ(version_in(s.dest()), 1);
    EXPECT_EQ(version_in(s.pub + "/" + c.backup), 2);
    const uid_t user = unprivileged ? testkit::unprivileged_uid : 0u;
    EXPECT_EQ(testkit::lstat_of(s.dest()).st_uid, user);
    EXPECT_EQ(testkit::lstat_of(s.pub + "/" + c.backup).st_uid, c.made_by_root ? 0u : user);
    for (const std::string &name : expected_names)
      EXPECT_EQ(testkit::lstat_of(s.pub + "/" + name).st_nlink, 1u) << name;
    if (numbered) expect_every_version_once(s, versions);
  }
}

INSTANTIATE_TEST_SUITE_P(Install, NewNameTakenWithBackups, testing::ValuesIn(taken_cases),
                         testkit::case_name<taken_case>);

// A directory that took the name, or a link to one, is refused as a
// directory found there would be, and stays as it is; nothing else is
// left.
TEST(NewNameTakenMeanwhile, ByADirectoryIsRefusedWithBackups) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  for (const char *option : {"--backup=numbered", "--backup=simple"}) {
    for (const bool through_a_link : {false, true}) {
      SCOPED_TRACE(std::string(option) + (through_a_link ? ", a link to a directory" : ""));
      race_scene s(false);
      s.reset(false, false);
      failio::report_place reports;
      failio::arming hold;
      hold.plan = "linkat:1:pause";
      hold.pause_ms = 20000;
      hold.release = reports.file("release");
      failio::held_run a("install", {option, s.source(1), "dest"}, s.spec(), hold,
                         reports.file("held"));
      const bool held = a.wait_until_held("linkat");
      const std::string directory = s.pub + (through_a_link ? "/elsewhere" : "/dest");
      if (held) {
        testkit::make_dir(directory, 0755);
        write_file(directory + "/inside", "inside\n", 0644);
        if (through_a_link) {
          EXPECT_EQ(symlink("elsewhere", s.dest().c_str()), 0);
        }
      }
      a.let_go();
      const run_result &r = a.finish();
      ASSERT_TRUE(held) << "the run was never held before linking its file: " << r.err;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "install: cannot overwrite directory `dest' with non-directory\n");
      EXPECT_EQ(entries(s.pub), through_a_link ? (std::vector<std::string>{"dest", "elsewhere"})
                                               : std::vector<std::string>{"dest"});
      const struct stat there = testkit::lstat_of(s.dest());
      EXPECT_TRUE(through_a_link ? S_ISLNK(there.st_mode) : S_ISDIR(there.st_mode));
      EXPECT_EQ(entries(directory), std::vector<std::string>{"inside"});
    }
  }
}

// A replacement of what took the name that fails leaves it as it was,
// with no backup, and says so as for a destination found there.
TEST(NewNameTakenMeanwhile, AFailedReplacementLeavesWhatTookItAsItWas) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  struct failing {
    const char *option;
    const char *plan;
    const char *err;
  };
  const failing cases[] = {
      // Without exchanges, the rename over the destination fails after the
      // link to the backup name.
      {"--backup=numbered", "renameat2:1+:EINVAL,linkat:1:pause,renameat:1:EIO",
       "install: cannot remove `dest': Input/output error\n"},
      // The exchange fails.
      {"--backup=simple", "linkat:1:pause,renameat2:1:EIO",
       "install: cannot backup `dest': Input/output error\n"},
  };
  for (const failing &c : cases) {
    SCOPED_TRACE(std::string(c.option) + ", " + c.plan);
    race_scene s(false);
    s.reset(false, false);
    failio::report_place reports;
    failio::arming hold;
    hold.plan = c.plan;
    hold.pause_ms = 20000;
    hold.release = reports.file("release");
    failio::held_run a("install", {c.option, s.source(1), "dest"}, s.spec(), hold,
                       reports.file("held"));
    const bool held = a.wait_until_held("linkat");
    const run_result b = held ? install({c.option, s.source(2), "dest"}, s.spec()) : run_result{};
    a.let_go();
    const run_result &r = a.finish();
    ASSERT_TRUE(held) << "the run was never held before linking its file: " << r.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(entries(s.pub), std::vector<std::string>{"dest"});
    EXPECT_EQ(version_in(s.dest()), 2);
  }
}

// ---- A destination removed while a run is held before moving it. ----

// Each road of a backup finds the destination gone when it moves it, if
// it was removed after it was examined: the new file then takes the free
// name, with no backup and no message, as if the run had found none.  The
// run is held by the failure library at the call that moves the old file
// (its link, its exchange, its rename), with the calls of other file
// systems' roads refused as the case says, while the test removes it.
struct removed_case {
  const char *name;
  const char *option;
  const char *plan;  // the calls refused, and the one held ("pause")
  const char *held;  // the function held
};

void PrintTo(const removed_case &c, std::ostream *os) {
  *os << c.name;
}

const removed_case removed_cases[] = {
    {"Simple", "--backup=simple", "renameat2:1:pause", "renameat2"},
    {"Numbered", "--backup=numbered", "linkat:1:pause", "linkat"},
    // The new file has taken the backup number, and finds nothing to
    // exchange names with.
    {"NumberedWhereLinksAreRefused", "--backup=numbered", "linkat:1+:EPERM,renameat2:2:pause",
     "renameat2"},
    {"SimpleWithoutExchanges", "--backup=simple", "renameat2:1+:EINVAL,linkat:1:pause", "linkat"},
    {"SimpleWithoutExchangesOrLinks", "--backup=simple",
     "renameat2:1+:EINVAL,linkat:1+:EPERM,renameat:1:pause", "renameat"},
    {"NumberedWithoutExchangesOrLinks", "--backup=numbered",
     "renameat2:1+:EINVAL,linkat:1+:EPERM,renameat:1:pause", "renameat"},
};

class DestinationRemovedWhileHeld : public testing::TestWithParam<removed_case> {
 protected:
  void SetUp() override {
    if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  }
};

TEST_P(DestinationRemovedWhileHeld, TheNewFileTakesTheFreeName) {
  const removed_case &c = GetParam();
  temp_dir dir, scratch;
  write_file(dir / "src", version(1), 0644);
  write_file(dir / "dest", version(0), 0644);
  failio::arming what;
  what.plan = c.plan;
  what.pause_ms = 20000;
  what.release = scratch / "release";
  failio::held_run run("install", {c.option, "src", "dest"}, install_test::in_dir(dir.path()), what,
                       scratch / "report");
  const bool held = run.wait_until_held(c.held);
  const bool removed = held && unlink((dir / "dest").c_str()) == 0;
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << "the run was never held at its " << c.held << ": " << r.err;
  ASSERT_TRUE(removed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(version_in(dir / "dest"), 1);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dest", "src"}));
}

INSTANTIATE_TEST_SUITE_P(Install, DestinationRemovedWhileHeld, testing::ValuesIn(removed_cases),
                         testkit::case_name<removed_case>);

// ---- The destination's directory replaced while a run is held. ----

// The destination's directory is reached once, by the descriptor the run
// opened: another user who may write its parent renames it away while the
// run is held just after that, and puts a directory of his own under its
// name, with numbered backups of a file of that name.  The run still
// installs into the directory it opened, and its backup's name comes from
// what that directory holds (no numbered backups: a simple one, for -b),
// not from the other.
TEST(DestinationDirectoryReplacedWhileHeld, BackupNamesComeFromTheDirectoryOpened) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir, scratch;
  const std::string top = dir / "top";
  testkit::make_dir(top, 0755);
  testkit::give_to_unprivileged(top);
  testkit::make_dir(top + "/sub", 0755);
  write_file(top + "/sub/dest", version(0), 0644);
  write_file(dir / "src", version(1), 0644);
  failio::arming what;
  // The destination examined in the directory just opened.
  what.plan = "fstatat64:1:pause";
  what.pause_ms = 20000;
  what.release = scratch / "release";
  failio::held_run run("install", {"-b", "src", "top/sub/dest"}, install_test::in_dir(dir.path()),
                       what, scratch / "report");
  const bool held = run.wait_until_held("fstatat64");
  const testkit::child_result swapped = testkit::run_in_child(
      [&] {
        if (rename((top + "/sub").c_str(), (top + "/moved").c_str()) != 0 ||
            mkdir((top + "/sub").c_str(), 0755) != 0)
          return 1;
        write_file(top + "/sub/dest", "his own\n", 0644);
        write_file(top + "/sub/dest.~7~", "his own backup\n", 0644);
        return 0;
      },
      true);
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << "the run was never held: " << r.err;
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(entries(top + "/moved"), (std::vector<std::string>{"dest", "dest~"}));
  EXPECT_EQ(version_in(top + "/moved/dest"), 1);
  EXPECT_EQ(version_in(top + "/moved/dest~"), 0);
  EXPECT_EQ(read_file(top + "/sub/dest"), "his own\n");
  EXPECT_EQ(read_file(top + "/sub/dest.~7~"), "his own backup\n");
  EXPECT_EQ(entries(top + "/sub"), (std::vector<std::string>{"dest", "dest.~7~"}));
}

}  // namespace
