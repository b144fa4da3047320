// Directories that -d and -D make in a directory another user may write:
// whatever that user puts under a new directory's name between its making
// and its owner and mode, those reach only the directory that was made, or
// nothing.  Each run is held by the failure library at the call right
// after a mkdir while the other user swaps the name for a link to a file
// or directory of the installing user's, or for a directory of his own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/faults_support.h"

namespace {

using testkit::read_file;
using testkit::run_result;
using testkit::temp_dir;
using testkit::write_file;

// What the other user puts in place of the new directory.
enum class stand_in { link_to_victim, link_to_victim_directory, own_directory };

struct swap_case {
  const char *name;
  std::vector<std::string> args;  // run in the fixture's top directory
  std::string swapped;            // the new directory taken over, under w/
  stand_in put = stand_in::link_to_victim;
  bool unprivileged = false;      // the installing user is 65534, not root
  // The swap comes after the mkdir of this one (empty: the swapped one),
  // or, with `after_check`, once the directory just made has been opened
  // and checked; and it is noticed and refused, or (when the run no longer
  // needs the name) the directory made gets all it should, through its
  // descriptor: `made_mode`, and `made_owner` (-1: the installing user's).
  std::string held_after = "";
  bool refused = true;
  bool after_check = false;
  mode_t made_mode = 0;
  long made_owner = -1;
};

void PrintTo(const swap_case &c, std::ostream *out) {
  *out << c.name;
}

// The other user: 65534 against root, and against 65534 one more.
constexpr uid_t other_of_nobody = testkit::unprivileged_uid - 1;

const swap_case swap_cases[] = {
    {"DirectoryGivenItsOwner", {"-d", "-o", "65534", "-m", "0755", "w/newdir"}, "newdir"},
    {"DirectoryGivenSetGroupId", {"-d", "-m", "2775", "w/newdir"}, "newdir"},
    {"IntermediateGivenItsOwner", {"-d", "-o", "65534", "w/a/b"}, "a"},
    {"IntermediateToCorrectLater", {"-d", "-m", "0500", "w/a/b"}, "a"},
    {"LeadingDirectoryGivenItsOwner", {"-D", "-o", "65534", "src", "w/sub/f"}, "sub"},
    {"TargetDirectoryGivenItsOwner", {"-D", "-o", "65534", "-t", "w/sub", "src"}, "sub"},
    {"OwnDirectoryForTheOwner", {"-d", "-o", "65534", "-g", "0", "w/newdir"}, "newdir",
     stand_in::own_directory},
    {"OwnDirectoryForTheLeadingDirectory", {"-D", "-o", "65534", "-g", "0", "src", "w/sub/f"}, "sub",
     stand_in::own_directory},
    {"LinkToADirectory", {"-d", "-o", "65534", "w/newdir"}, "newdir",
     stand_in::link_to_victim_directory},
    {"IntermediateMovedBeforeItsCorrection", {"-d", "-m", "0500", "w/a/b"}, "a",
     stand_in::link_to_victim_directory, false, "b", false, false, 0500},
    {"UnprivilegedIntermediateMovedBeforeItsCorrection", {"-d", "-m", "0500", "w/a/b"}, "a",
     stand_in::link_to_victim_directory, true, "b", false, false, 0500},
    // Once checked, the directory is held open: what is put under its
    // name afterwards gets nothing, while the directory made gets its
    // owner, its set-ID mode, and (an intermediate one) the next directory
    // made inside it.
    {"OwnerGivenAfterTheCheck", {"-d", "-o", "65534", "-m", "0755", "w/newdir"}, "newdir",
     stand_in::link_to_victim, false, "", false, true, 0755, testkit::unprivileged_uid},
    {"SetGroupIdGivenAfterTheCheck", {"-d", "-m", "2775", "w/newdir"}, "newdir",
     stand_in::link_to_victim, false, "", false, true, 02775},
    {"IntermediateGivenItsOwnerAfterTheCheck", {"-d", "-o", "65534", "w/a/b"}, "a",
     stand_in::link_to_victim_directory, false, "", false, true, 0755,
     testkit::unprivileged_uid},
    {"UnprivilegedSetGroupIdGivenAfterTheCheck", {"-d", "-m", "2770", "w/newdir"}, "newdir",
     stand_in::link_to_victim, true, "", false, true, 02770},
    {"UnprivilegedSetGroupId", {"-d", "-m", "2770", "w/newdir"}, "newdir",
     stand_in::link_to_victim, true},
    {"UnprivilegedIntermediateToCorrectLater", {"-d", "-m", "0500", "w/a/b"}, "a",
     stand_in::link_to_victim, true},
};

// top/ (0755): src, victim (0600, the installing user's) and w/ (0777, a
// directory everybody may write).
struct layout {
  temp_dir top;
  uid_t installer;
  explicit layout(bool unprivileged)
      : installer(unprivileged ? testkit::unprivileged_uid : 0) {
    write_file(top / "src", "program");
    write_file(top / "victim", "secret", 0600);
    testkit::make_dir(top / "victimdir", 0700);
    testkit::make_dir(top / "w", 0777);
    if (unprivileged) {
      testkit::give_to_unprivileged(top / "victim");
      testkit::give_to_unprivileged(top / "victimdir");
    }
  }
  testkit::run_spec spec() const {
    testkit::run_spec s;
    s.cwd = top.path();
    s.unprivileged = installer != 0;
    return s;
  }
};

// The place among the counted calls of an undisturbed run of the call
// after the mkdir of w/`made`, or after the status of the directory then
// opened (its check), or 0.
long call_to_hold(const swap_case &c, const std::string &made,
                  const failio::report_place &reports) {
  layout traced(c.unprivileged);
  const failio::armed_run run = failio::run_program(
      "install", c.args, traced.spec(), {.trace = true}, reports.file("trace"));
  bool made_seen = false;
  for (const failio::reported_call &call : run.reported.traced) {
    if (!made_seen && call.function == "mkdir" && call.detail.size() >= made.size() &&
        call.detail.compare(call.detail.size() - made.size(), made.size(), made) == 0) {
      if (!c.after_check) return call.number + 1;
      made_seen = true;
    } else if (made_seen && call.function.starts_with("fstat")) {
      return call.number + 1;
    }
  }
  return 0;
}

// As `uid`: moves w/`name` aside and puts the stand-in in its place.
// Whether that worked.
bool swap(const layout &l, const std::string &name, stand_in put, uid_t uid) {
  const std::string made = l.top / ("w/" + name);
  const std::string victim =
      l.top / (put == stand_in::link_to_victim_directory ? "victimdir" : "victim");
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    if (rename(made.c_str(), (made + ".moved").c_str()) != 0) _exit(3);
    umask(0);
    if (put == stand_in::own_directory) _exit(mkdir(made.c_str(), 0777) == 0 ? 0 : 4);
    _exit(symlink(victim.c_str(), made.c_str()) == 0 ? 0 : 4);
  }
  int status = -1;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

class MadeDirectorySwaps : public testing::TestWithParam<swap_case> {};

TEST_P(MadeDirectorySwaps, ReachOnlyTheDirectoryThatWasMade) {
  const swap_case &c = GetParam();
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const failio::report_place reports;
  const std::string held_after = c.held_after.empty() ? c.swapped : c.held_after;
  const long held_call = call_to_hold(c, held_after, reports);
  ASSERT_GT(held_call, 0) << "no mkdir of " << held_after << " in an undisturbed run";

  layout l(c.unprivileged);
  const struct stat victim_before = testkit::lstat_of(l.top / "victim");
  const struct stat victim_directory_before = testkit::lstat_of(l.top / "victimdir");
  failio::arming hold{.way = "pause", .fail_at = held_call};
  hold.pause_ms = 20000;
  hold.release = reports.file("release");
  failio::held_run run("install", c.args, l.spec(), hold, reports.file("held"));
  const bool held = run.wait_until_held();
  const uid_t other = c.unprivileged ? other_of_nobody : testkit::unprivileged_uid;
  const bool swapped = held && swap(l, c.swapped, c.put, other);
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << "the run was never held after its mkdir: " << r.err;
  ASSERT_TRUE(swapped) << "the other user could not swap w/" << c.swapped;

  const struct stat victim_after = testkit::lstat_of(l.top / "victim");
  EXPECT_EQ(victim_after.st_uid, victim_before.st_uid);
  EXPECT_EQ(victim_after.st_gid, victim_before.st_gid);
  EXPECT_EQ(victim_after.st_mode, victim_before.st_mode)
      << std::oct << (victim_after.st_mode & 07777);
  EXPECT_EQ(read_file(l.top / "victim"), "secret");
  const struct stat victim_directory_after = testkit::lstat_of(l.top / "victimdir");
  EXPECT_EQ(victim_directory_after.st_uid, victim_directory_before.st_uid);
  EXPECT_EQ(victim_directory_after.st_gid, victim_directory_before.st_gid);
  EXPECT_EQ(victim_directory_after.st_mode, victim_directory_before.st_mode)
      << std::oct << (victim_directory_after.st_mode & 07777);
  EXPECT_EQ(install_test::entries(l.top / "victimdir"), std::vector<std::string>{});
  if (c.refused) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("install: directory " + testkit::q("w/" + c.swapped) +
                         " was replaced while being created\n"),
              std::string::npos)
        << r.err;
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit::mode_of(l.top / ("w/" + c.swapped + ".moved")), c.made_mode)
        << std::oct << testkit::mode_of(l.top / ("w/" + c.swapped + ".moved"));
  }
  // The directory that was made has the identity it was to get (refused:
  // the user's yet), and the stand-in its own: neither is handed to
  // anybody else.
  const uid_t made_owner =
      c.refused || c.made_owner < 0 ? l.installer : static_cast<uid_t>(c.made_owner);
  EXPECT_EQ(testkit::lstat_of(l.top / ("w/" + c.swapped + ".moved")).st_uid, made_owner);
  if (c.put == stand_in::own_directory) {
    const struct stat stood_in = testkit::lstat_of(l.top / ("w/" + c.swapped));
    EXPECT_EQ(stood_in.st_uid, other);
    EXPECT_EQ(stood_in.st_gid, other);
    EXPECT_EQ(stood_in.st_mode & 07777, 0777u) << std::oct << (stood_in.st_mode & 07777);
    EXPECT_FALSE(testkit::exists(l.top / ("w/" + c.swapped + "/f")));
  }
}

INSTANTIATE_TEST_SUITE_P(Install, MadeDirectorySwaps, testing::ValuesIn(swap_cases),
                         testkit::case_name<swap_case>);

// A set-ID or sticky mode reaches a directory just made through its
// descriptor also where the directory cannot be opened for reading by its
// owner (the mode given leaves out read), and where /proc is missing.
struct mode_case {
  const char *name;
  const char *mode;
  bool unprivileged;
  const char *plan;  // failures planned for the library; "": none
};

void PrintTo(const mode_case &c, std::ostream *out) {
  *out << c.name;
}

const mode_case mode_cases[] = {
    {"UnreadableToItsOwner", "2311", true, ""},
    {"StickyUnreadableToItsOwner", "1333", true, ""},
    {"WithoutProc", "2775", false, "/proc:1+:ENOENT"},
    {"UnprivilegedWithoutProc", "3770", true, "/proc:1+:ENOENT"},
};

class MadeDirectoryModes : public testing::TestWithParam<mode_case> {};

TEST_P(MadeDirectoryModes, ReachTheDirectoryThroughItsDescriptor) {
  const mode_case &c = GetParam();
  if (c.unprivileged && !testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const failio::report_place reports;
  layout l(c.unprivileged);
  const failio::armed_run run = failio::run_program(
      "install", {"-d", "-m", c.mode, "w/new"}, l.spec(), {.plan = c.plan},
      reports.file("report"));
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(testkit::mode_of(l.top / "w/new"), std::stoul(c.mode, nullptr, 8))
      << std::oct << testkit::mode_of(l.top / "w/new");
  EXPECT_EQ(testkit::lstat_of(l.top / "w/new").st_uid, l.installer);
}

INSTANTIATE_TEST_SUITE_P(Install, MadeDirectoryModes, testing::ValuesIn(mode_cases),
                         testkit::case_name<mode_case>);

}  // namespace
