// install ended by a signal sent to stop it (SIGHUP, SIGINT, SIGQUIT,
// SIGPIPE, SIGTERM) while it replaces destinations.  In every form, held
// by the failure library in the middle of a copy or at another point of a
// replacement, the run ends by that signal and leaves no temporary file or
// directory; the destination and its backups are as they were, or, when
// the signal came while the new file was taking the destination's name,
// as the finished run leaves them.  A strip still running is ended first
// and removes nothing itself; it gets the signal mask and the ignored
// signals install was started with.  A signal ignored when install starts
// stays ignored.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/failio_run.h"
#include "tests/in_child.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entries;
using install_test::mark_temporary_names;
using testkit::read_file;
using testkit::run_result;
using testkit::temp_dir;
using testkit::write_file;

struct stop_signal {
  int number;
  // "SIGTERM" and so on.
  std::string name() const { return std::string("SIG") + sigabbrev_np(number); }
};

const stop_signal stop_signals[] = {{SIGHUP}, {SIGINT}, {SIGQUIT}, {SIGPIPE}, {SIGTERM}};

std::string repeated(const std::string &line, std::size_t size) {
  std::string text;
  while (text.size() < size) text += line;
  return text;
}

// The contents files are made with, by the label trees show them by.
const std::map<std::string, std::string> &known_contents() {
  static const std::map<std::string, std::string> known = {
      {"new", repeated("the new file\n", 200000)},
      {"new a", repeated("a, the new one\n", 100000)},
      {"new b", repeated("b, the new one\n", 100000)},
      {"new c", repeated("c, the new one\n", 100000)},
      {"old", repeated("the old file\n", 3000)},
      {"older", repeated("the older file\n", 2000)},
  };
  return known;
}

// A file's contents as a label: a known one, or a part of one from its
// start, or how long it is.
std::string label(const std::string &contents) {
  for (const auto &[name, known] : known_contents()) {
    if (contents == known) return name;
    if (!contents.empty() && contents.size() < known.size() &&
        known.compare(0, contents.size(), contents) == 0)
      return "part of " + name;
  }
  return "other, " + std::to_string(contents.size()) + " bytes";
}

// What a directory holds: every name below it (a directory's with a slash
// after it, and temporary names as ".brindle-*") with its contents'
// label.
using tree = std::map<std::string, std::string>;

tree tree_of(const std::string &top) {
  tree found;
  for (const testkit::tree_entry &entry : testkit::tree_below(top)) {
    const std::string shown = mark_temporary_names(entry.name);
    if (S_ISDIR(entry.status.st_mode))
      found[shown + "/"] = "";
    else if (S_ISREG(entry.status.st_mode))
      found[shown] = label(read_file(top + "/" + entry.name));
    else
      found[shown] = "not a regular file";
  }
  return found;
}

void make_tree(const std::string &top, const tree &wanted, bool unprivileged) {
  for (const auto &[name, what] : wanted) {
    const std::string path = top + "/" + name;
    if (name.back() == '/')
      testkit::make_dir(path);
    else
      write_file(path, known_contents().at(what), 0644);
    if (unprivileged) testkit::give_to_unprivileged(path);
  }
}

// One way of replacing: the command line, the files before the run, what
// a run stopped before the replacing of its interrupted file leaves, and
// what a finished run leaves.  copy_call: the kernel copy call that
// starts the copy of the interrupted file; held_entry: where its part
// copied is meanwhile, with held_label.
struct form_case {
  const char *name;
  std::vector<std::string> args;
  tree before;
  tree interrupted;
  tree finished;
  int copy_call;
  const char *held_entry;
  const char *held_label;
};

const form_case forms[] = {
    {"Plain",
     {"-m", "755", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "new"}},
     1,
     ".brindle-*",
     "part of new"},
    {"SimpleBackup",
     {"-b", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}, {"dest~", "older"}},
     {{"src", "new"}, {"dest", "old"}, {"dest~", "older"}},
     {{"src", "new"}, {"dest", "new"}, {"dest~", "old"}},
     1,
     ".brindle-*",
     "part of new"},
    {"NumberedBackup",
     {"--backup=numbered", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}, {"dest.~1~", "older"}},
     {{"src", "new"}, {"dest", "old"}, {"dest.~1~", "older"}},
     {{"src", "new"}, {"dest", "new"}, {"dest.~1~", "older"}, {"dest.~2~", "old"}},
     1,
     ".brindle-*",
     "part of new"},
    {"Strip",
     {"-s", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "new"}},
     1,
     ".brindle-*/dest",
     "part of new"},
    {"StripAndBackUp",
     {"-s", "-b", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}, {"dest~", "older"}},
     {{"src", "new"}, {"dest", "old"}, {"dest~", "older"}},
     {{"src", "new"}, {"dest", "new"}, {"dest~", "old"}},
     1,
     ".brindle-*/dest",
     "part of new"},
    {"CompareAndReplace",
     {"-C", "-m", "644", "src", "dest"},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "old"}},
     {{"src", "new"}, {"dest", "new"}},
     1,
     ".brindle-*",
     "part of new"},
    {"IntoADirectory",
     {"-m", "644", "a", "b", "c", "dir"},
     {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {"dir/", ""},
      {"dir/a", "old"}, {"dir/b", "old"}, {"dir/c", "old"}},
     {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {"dir/", ""},
      {"dir/a", "new a"}, {"dir/b", "old"}, {"dir/c", "old"}},
     {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {"dir/", ""},
      {"dir/a", "new a"}, {"dir/b", "new b"}, {"dir/c", "new c"}},
     2,
     "dir/.brindle-*",
     "part of new b"},
};

void PrintTo(const form_case &c, std::ostream *os) {
  *os << c.name;
}

void PrintTo(const stop_signal &s, std::ostream *os) {
  *os << s.name();
}

const form_case &form_named(const std::string &name) {
  for (const form_case &f : forms)
    if (name == f.name) return f;
  throw std::runtime_error("no form " + name);
}

const char *const strip_that_does_nothing = "exit 0\n";

// work/ holds the form's files; tools/strip is the strip on PATH; reports/
// takes the failure library's report and the release of a held call.
struct stop_scene {
  temp_dir dir;
  std::string work = dir / "work";
  temp_dir tools;
  failio::report_place reports;
  bool unprivileged;

  stop_scene(const form_case &form, bool as_unprivileged,
             const std::string &strip = strip_that_does_nothing)
      : unprivileged(as_unprivileged) {
    testkit::make_dir(work);
    if (unprivileged) testkit::give_to_unprivileged(work);
    make_tree(work, form.before, unprivileged);
    install_test::stand_in_strip(tools.path(), strip);
  }
  std::string report() const { return reports.file("report"); }
  std::string release() const { return reports.file("release"); }
  // The run's set-up, after the stop signals' defaults: `also`.
  testkit::run_spec spec(const std::function<void()> &also = {}) const {
    testkit::run_spec spec = install_test::with_strip_dir(install_test::in_dir(work), tools.path());
    spec.unprivileged = unprivileged;
    spec.timeout_seconds = 20;
    spec.in_child = [also] {
      testkit::default_stop_signals();
      if (also) also();
    };
    return spec;
  }
};

// Held at the call after a first one that copies only half of the
// interrupted file: a part of it is in the file beside its destination.
failio::arming in_the_middle_of_the_copy(const form_case &form, const stop_scene &s) {
  failio::arming hold;
  hold.way = "short";
  hold.only = "copy_file_range";
  hold.fail_at = form.copy_call;
  hold.plan = "copy_file_range:" + std::to_string(form.copy_call + 1) + ":pause";
  hold.pause_ms = 20000;
  hold.release = s.release();
  return hold;
}

bool skipped_for(bool unprivileged) {
  return unprivileged && !testkit::running_as_root();
}

std::string as_whom(bool unprivileged) {
  return unprivileged ? "Unprivileged" : "Root";
}

using mid_copy_case = std::tuple<form_case, stop_signal, bool>;

class StoppedInTheMiddleOfACopy : public testing::TestWithParam<mid_copy_case> {};

TEST_P(StoppedInTheMiddleOfACopy, LeavesNothingAndEndsByTheSignal) {
  const auto &[form, stop, unprivileged] = GetParam();
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (skipped_for(unprivileged)) GTEST_SKIP() << testkit::needs_root;
  stop_scene s(form, unprivileged);
  failio::held_run run("install", form.args, s.spec(), in_the_middle_of_the_copy(form, s),
                       s.report());
  const bool held = run.wait_until_held("copy_file_range") && run.pid() > 0;
  tree during;
  if (held) {
    during = tree_of(s.work);
    kill(run.pid(), stop.number);
  }
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(during[form.held_entry], form.held_label);
  EXPECT_EQ(r.signal, stop.number) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree_of(s.work), form.interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    Install, StoppedInTheMiddleOfACopy,
    testing::Combine(testing::ValuesIn(forms), testing::ValuesIn(stop_signals), testing::Bool()),
    [](const testing::TestParamInfo<mid_copy_case> &info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name() +
             as_whom(std::get<2>(info.param));
    });

// A signal that comes at another point of a replacement.  finishes: the
// call held is one of the moves that put the new file in place (or one
// after them): the signal ends the run once they are done, and the run
// leaves what a finished run leaves; else what a run stopped before the
// replacement does.  Where the moves fail, what they leave is given.
struct point_case {
  const char *name;
  const char *form;
  const char *plan;
  const char *held;  // the function held ("": the only call the plan fails)
  bool finishes;
  stop_signal stop;
  const char *message;  // what the run says, temporary names marked
  tree left = {};
};

const std::string backup_refused =
    "install: cannot backup `dest': Input/output error\n"
    "install: cannot un-backup `dest': Input/output error\n"
    "install: cannot remove `.brindle-*': Input/output error\n";

const point_case points[] = {
    {"AfterTheCopyBeforeTheCommit", "Plain", "fchmod:1:pause", "", false, {SIGTERM},
     ""},
    {"WhileTheTemporaryFileIsMade", "Plain", "fstat:2:pause,fstat64:2:pause", "", false,
     {SIGHUP}, ""},
    {"AtTheRename", "Plain", "renameat:1:pause", "", true, {SIGINT}, ""},
    {"AtTheRenameOfACompare", "CompareAndReplace", "renameat:1:pause", "", true,
     {SIGQUIT}, ""},
    {"AtTheExchange", "SimpleBackup", "renameat2:1:pause", "", true, {SIGHUP}, ""},
    {"BetweenTheExchangeAndTheBackupsName", "SimpleBackup", "renameat:1:pause", "", true,
     {SIGQUIT}, ""},
    {"AtTheLinkOfTheNumberedBackup", "NumberedBackup", "linkat:1:pause", "", true,
     {SIGPIPE}, ""},
    {"AfterTheExchangeOfANumberedBackup", "NumberedBackup", "unlinkat:1:pause", "", true,
     {SIGTERM}, ""},
    {"WhileThePrivateDirectoryIsMade", "Strip", "fstat:3:pause,fstat64:3:pause", "", false,
     {SIGINT}, ""},
    {"BeforeTheCommitOfAStrippedFile", "Strip", "fchmod:1:pause", "", false, {SIGPIPE},
     ""},
    {"WhileThePrivateDirectoryIsRemoved", "Strip", "unlinkat:1:pause", "", true,
     {SIGQUIT}, ""},
    {"BeforeTheCommitOfTheSecondFile", "IntoADirectory", "fchmod:2:pause", "", false,
     {SIGPIPE}, ""},
    {"WhenTheNewFileCannotBeExamined", "Plain", "fstat:2:EIO,fstat64:2:EIO,unlinkat:1:pause",
     "unlinkat", false, {SIGINT},
     "install: cannot fstat `dest': Input/output error\n"},
    {"WhileAFailedFileIsRemoved", "Plain", "fchmod:1:EIO,unlinkat:1:pause", "unlinkat", false,
     {SIGTERM}, "install: cannot change permissions of `dest': Input/output error\n"},
    // The old file, displaced, can take neither its backup name nor its
    // own back: it stays where the new one was, and the signal leaves it.
    {"WhereTheOldFileCanGoNowhere", "SimpleBackup",
     "renameat2:1:pause,renameat:1:EIO,renameat2:1:EIO", "renameat2", true, {SIGINT},
     backup_refused.c_str(),
     {{"src", "new"}, {"dest", "new"}, {"dest~", "older"}, {".brindle-*", "old"}}},
    {"WhereTheOldStrippedFileCanGoNowhere", "StripAndBackUp",
     "renameat2:1:pause,renameat:1:EIO,renameat2:1:EIO", "renameat2", true, {SIGHUP},
     backup_refused.c_str(),
     {{"src", "new"}, {"dest", "new"}, {"dest~", "older"}, {".brindle-*/", ""},
      {".brindle-*/dest", "old"}}},
};

void PrintTo(const point_case &c, std::ostream *os) {
  *os << c.name;
}

using point_run = std::tuple<point_case, bool>;

class StoppedAtAPointOfTheReplacement : public testing::TestWithParam<point_run> {};

TEST_P(StoppedAtAPointOfTheReplacement, LeavesNothingAndEndsByTheSignal) {
  const auto &[point, unprivileged] = GetParam();
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (skipped_for(unprivileged)) GTEST_SKIP() << testkit::needs_root;
  const form_case &form = form_named(point.form);
  stop_scene s(form, unprivileged);
  failio::arming hold;
  hold.plan = point.plan;
  hold.pause_ms = 20000;
  hold.release = s.release();
  failio::held_run run("install", form.args, s.spec(), hold, s.report());
  const bool held = run.wait_until_held(point.held) && run.pid() > 0;
  if (held) kill(run.pid(), point.stop.number);
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(r.signal, point.stop.number) << r.err;
  EXPECT_EQ(mark_temporary_names(r.err), point.message);
  EXPECT_EQ(tree_of(s.work),
            !point.left.empty() ? point.left : point.finishes ? form.finished : form.interrupted);
}

INSTANTIATE_TEST_SUITE_P(Install, StoppedAtAPointOfTheReplacement,
                         testing::Combine(testing::ValuesIn(points), testing::Bool()),
                         [](const testing::TestParamInfo<point_run> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  as_whom(std::get<1>(info.param));
                         });

// Another file under the temporary name when the signal comes (the
// directory's other users may rename the run's own away and make one of
// theirs there) is not the run's to remove; nor is what the run made,
// wherever it was taken.
TEST(StoppedWithAnotherFileUnderItsName, LeavesThatFileAndTheRunsOwn) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  for (const char *name : {"Plain", "Strip"}) {
    SCOPED_TRACE(name);
    const form_case &form = form_named(name);
    stop_scene s(form, false);
    failio::held_run run("install", form.args, s.spec(), in_the_middle_of_the_copy(form, s),
                         s.report());
    bool swapped = false;
    if (run.wait_until_held("copy_file_range") && run.pid() > 0) {
      for (const std::string &entry : entries(s.work)) {
        if (mark_temporary_names(entry) != ".brindle-*") continue;
        const std::string at = s.work + "/" + entry;
        swapped = rename(at.c_str(), (s.work + "/moved").c_str()) == 0;
        if (form.name == std::string("Strip")) {
          testkit::make_dir(at);
          write_file(at + "/dest", known_contents().at("older"));
        } else {
          write_file(at, known_contents().at("older"));
        }
      }
      kill(run.pid(), SIGTERM);
    }
    const run_result &r = run.finish();
    ASSERT_TRUE(swapped) << r.err;
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    tree left = form.interrupted;
    if (form.name == std::string("Strip")) {
      left[".brindle-*/"] = "";
      left[".brindle-*/dest"] = "older";
      left["moved/"] = "";
      left["moved/dest"] = "part of new";
    } else {
      left[".brindle-*"] = "older";
      left["moved"] = "part of new";
    }
    EXPECT_EQ(tree_of(s.work), left);
  }
}

// Ignored when install starts, the signal stays ignored: the run goes on
// and installs the file.
using ignored_run = std::tuple<stop_signal, bool>;

class IgnoredAtStart : public testing::TestWithParam<ignored_run> {};

TEST_P(IgnoredAtStart, TheRunGoesOn) {
  const auto &[stop, unprivileged] = GetParam();
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  if (skipped_for(unprivileged)) GTEST_SKIP() << testkit::needs_root;
  const form_case &form = form_named("SimpleBackup");
  stop_scene s(form, unprivileged);
  const int ignored = stop.number;
  failio::held_run run("install", form.args, s.spec([ignored] { signal(ignored, SIG_IGN); }),
                       in_the_middle_of_the_copy(form, s), s.report());
  const bool held = run.wait_until_held("copy_file_range") && run.pid() > 0;
  if (held) kill(run.pid(), stop.number);
  run.let_go();
  const run_result &r = run.finish();
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree_of(s.work), form.finished);
}

INSTANTIATE_TEST_SUITE_P(Install, IgnoredAtStart,
                         testing::Combine(testing::ValuesIn(stop_signals), testing::Bool()),
                         [](const testing::TestParamInfo<ignored_run> &info) {
                           return std::get<0>(info.param).name() +
                                  as_whom(std::get<1>(info.param));
                         });

// Waits (ten seconds at most) for a file to appear; its contents.
std::string when_there(const std::string &path) {
  for (int i = 0; i < 1000 && !testkit::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return testkit::exists(path) ? read_file(path) : "";
}

// A strip that is still running when the signal comes: it has left
// directories nested below the file it was given, and keeps making files
// beside it, until it has made a great many; it says where it is once the
// directories are there (its process id, written to a name that appears
// whole), and last that it ran out.
std::string busy_strip(const std::string &place) {
  return "for operand; do :; done\n"
         "d=$(dirname -- \"$operand\")\n"
         "mkdir -p \"$d/n1/n2/n3\" && : > \"$d/n1/n2/n3/f\" || exit 1\n"
         "echo $$ > '" + place + "/pid.part' && mv '" + place + "/pid.part' '" + place +
         "/pid'\n"
         "i=0\n"
         "while :; do\n"
         "  : > \"$d/st$((i % 4))\" 2>/dev/null\n"
         "  i=$((i + 1))\n"
         "  case $i in 100000) break ;; esac\n"
         "done\n"
         "echo > '" +
         place + "/ran out'\n";
}

struct strip_stop_case {
  stop_signal stop;
  bool to_the_group;  // as a terminal sends it, to install and strip both
};

void PrintTo(const strip_stop_case &c, std::ostream *os) {
  *os << c.stop.name() << (c.to_the_group ? " to the group" : " to install");
}

using strip_stop_run = std::tuple<strip_stop_case, bool>;

class StoppedWhileStripRuns : public testing::TestWithParam<strip_stop_run> {};

TEST_P(StoppedWhileStripRuns, StripIsEndedAndItsDirectoryRemoved) {
  const auto &[c, unprivileged] = GetParam();
  if (skipped_for(unprivileged)) GTEST_SKIP() << testkit::needs_root;
  const form_case &form = form_named("Strip");
  failio::report_place place;
  stop_scene s(form, unprivileged, busy_strip(place.dir.path()));
  const bool group = c.to_the_group;
  failio::held_run run("install", form.args, s.spec([group] {
    if (group && setpgid(0, 0) != 0) testkit::child_setup_failed("setpgid");
  }),
                       failio::arming{}, s.report());
  const std::string strip_pid = when_there(place.file("pid"));
  tree during;
  if (!strip_pid.empty() && run.pid() > 0) {
    during = tree_of(s.work);
    kill(group ? -run.pid() : run.pid(), c.stop.number);
  }
  const run_result &r = run.finish();
  ASSERT_FALSE(strip_pid.empty()) << "strip never ran: " << r.err;
  EXPECT_EQ(during[".brindle-*/dest"], "new");
  EXPECT_EQ(r.signal, c.stop.number) << r.err;
  EXPECT_EQ(tree_of(s.work), form.interrupted);
  EXPECT_FALSE(testkit::exists(place.file("ran out"))) << "strip was never ended";
  const pid_t pid = static_cast<pid_t>(std::stol(strip_pid));
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "strip is still there";
}

const strip_stop_case strip_stops[] = {
    {{SIGHUP}, false},  {{SIGINT}, false},   {{SIGQUIT}, false},
    {{SIGPIPE}, false}, {{SIGTERM}, false}, {{SIGHUP}, true},
    {{SIGINT}, true},   {{SIGQUIT}, true},
};

INSTANTIATE_TEST_SUITE_P(Install, StoppedWhileStripRuns,
                         testing::Combine(testing::ValuesIn(strip_stops), testing::Bool()),
                         [](const testing::TestParamInfo<strip_stop_run> &info) {
                           const strip_stop_case &c = std::get<0>(info.param);
                           return c.stop.name() +
                                  (c.to_the_group ? "ToTheGroup" : "ToInstall") +
                                  as_whom(std::get<1>(info.param));
                         });

// The bits of the stop signals in a mask as /proc/PID/status shows it.
unsigned long long stop_bits(const std::string &status, const std::string &field) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    unsigned long long bits = 0;
    for (const stop_signal &s : stop_signals) bits |= mask & (1ull << (s.number - 1));
    return bits;
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return ~0ull;
}

// strip starts with no stop signal blocked or caught, and with those
// ignored that install was started with ignored.
TEST(StripStarts, WithTheSignalsInstallStartedWith) {
  for (int ignored : {0, SIGHUP, SIGINT, SIGPIPE}) {
    SCOPED_TRACE(ignored);
    failio::report_place place;
    const std::string status = place.file("status");
    const form_case &form = form_named("Strip");
    stop_scene s(form, false, "exec grep '^Sig' /proc/self/status > '" + status + "'\n");
    const run_result r = install_test::install(form.args, s.spec([ignored] {
      if (ignored != 0) signal(ignored, SIG_IGN);
    }));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string seen = testkit::exists(status) ? read_file(status) : "";
    EXPECT_EQ(stop_bits(seen, "SigBlk"), 0u) << seen;
    EXPECT_EQ(stop_bits(seen, "SigCgt"), 0u) << seen;
    EXPECT_EQ(stop_bits(seen, "SigIgn"), ignored == 0 ? 0u : 1ull << (ignored - 1)) << seen;
    EXPECT_EQ(tree_of(s.work), form.finished);
  }
}

}  // namespace
