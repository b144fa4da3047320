// install killed at each of its calls while it replaces a destination
// with a backup.  Whatever the call, the destination's name still holds
// the old file whole or the new one whole, never a part of either; the
// old contents survive under the destination's name, the backup's or a
// temporary one (with numbered backups, under the destination's name or
// the backup's); an older backup is still there, or has been replaced by
// the old file; and nothing else is left.  The same holds on the roads of
// file systems that cannot exchange names or link files, but that where
// they can do neither the destination's name may be missing.  Temporary
// names that killed runs leave differ between runs even where addresses
// are not randomised.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/file_systems.h"
#include "tests/install_fixtures.h"

namespace {

using install_test::entries;
using install_test::install;
using install_test::mark_temporary_names;
using testkit::read_file;
using testkit::run_result;
using testkit::temp_dir;
using testkit::write_file;

std::string repeated(const std::string &line, std::size_t size) {
  std::string text;
  while (text.size() < size) text += line;
  return text;
}

const std::string new_contents = repeated("the new file\n", 20000);
const std::string old_contents = repeated("the old file\n", 9000);
const std::string older_contents = repeated("the older file\n", 5000);

struct walk_case {
  const char *name;
  bool numbered;
  bool unprivileged;
  // Calls refused in every run (the failure library's plan), for the
  // roads of file systems that cannot exchange names or link files.
  const char *refused = "";
  // The destination stays root's: under fs.protected_hardlinks the
  // unprivileged user may not link to it.
  bool destination_of_another = false;
  // Names can neither be exchanged nor linked: the destination's name is
  // missing while the old file moves aside.
  bool name_may_be_missing = false;
};

void PrintTo(const walk_case &c, std::ostream *os) {
  *os << c.name;
}

// work/ holds the source "src", the destination "dest" (the old file) and
// its older backup: "dest~", or "dest.~1~" for numbered backups.  It
// belongs to the unprivileged user when the case runs as that user.
struct walk_scene {
  temp_dir dir;
  std::string work = dir / "work";
  const walk_case &c;

  explicit walk_scene(const walk_case &walk) : c(walk) {
    testkit::make_dir(work);
    write_file(at("src"), new_contents, 0644);
    write_file(at("dest"), old_contents, 0640);
    write_file(at(older_backup()), older_contents, 0600);
    if (c.unprivileged)
      for (const std::string &name :
           std::vector<std::string>{"", "/src", "/dest", "/" + older_backup()})
        if (!(c.destination_of_another && name == "/dest"))
          testkit::give_to_unprivileged(work + name);
    // The old files lie in an overlay's lower layer.
    testkit::settle(dir);
  }
  std::string at(const std::string &name) const { return work + "/" + name; }
  std::string older_backup() const { return c.numbered ? "dest.~1~" : "dest~"; }
  // Where the old file goes.
  std::string new_backup() const { return c.numbered ? "dest.~2~" : "dest~"; }
  std::vector<std::string> args() const {
    return {c.numbered ? "--backup=numbered" : "-b", "src", "dest"};
  }
  run_result run(const failio::arming &arming, const std::string &report) const {
    testkit::run_spec spec = install_test::in_dir(work);
    spec.unprivileged = c.unprivileged;
    failio::arming refusing = arming;
    refusing.plan = c.refused;
    failio::arm(spec, "install", refusing, report);
    spec.timeout_seconds = 20;
    return install(args(), spec);
  }
};

class KilledAtEachCall : public testkit::table_on_file_systems<walk_case> {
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

// What a run killed at one call left: checked against what must always
// hold; the outcome described in a few words.
std::string judge_remains(const walk_scene &s) {
  const std::string dest = s.at("dest");
  const bool dest_there = testkit::exists(dest);
  if (!dest_there && !s.c.name_may_be_missing) {
    ADD_FAILURE() << "the destination's name is missing";
    return "destination missing";
  }
  const std::string in_place = dest_there ? read_file(dest) : std::string();
  const bool now_new = dest_there && in_place == new_contents;
  if (dest_there) {
    EXPECT_TRUE(now_new || in_place == old_contents)
        << "the destination holds " << in_place.size() << " bytes of neither file";
    // The new file takes the name only when finished.
    EXPECT_EQ(testkit::mode_of(dest), now_new ? 0755u : 0640u);
  }

  bool old_survives = dest_there && in_place == old_contents;
  std::string outcome = !dest_there ? "destination missing"
                        : now_new   ? "destination new"
                                    : "destination old";
  const bool has_new_backup = testkit::exists(s.at(s.new_backup()));
  std::string backup;
  if (s.c.numbered) {
    EXPECT_EQ(read_file(s.at("dest.~1~")), older_contents) << "the older backup changed";
    if (has_new_backup) {
      backup = read_file(s.at("dest.~2~"));
      // The new file may take the number first, while the old one is
      // still in place, and exchange names with it.
      if (backup == new_contents && in_place == old_contents) {
        outcome += ", new under the backup's name";
      } else {
        EXPECT_EQ(backup, old_contents) << "the new backup holds " << backup.size() << " bytes";
        outcome += ", backup old";
      }
    } else {
      outcome += ", backup older";
    }
    // A numbered backup names the old file before the new one takes its
    // place: it is never only under a temporary name.
    EXPECT_TRUE(in_place == old_contents || backup == old_contents)
        << "the old file has neither its own name nor its backup name";
  } else {
    if (!has_new_backup) {
      ADD_FAILURE() << "the backup's name is missing";
    } else {
      backup = read_file(s.at("dest~"));
      EXPECT_TRUE(backup == older_contents || backup == old_contents)
          << "the backup holds " << backup.size() << " bytes of neither file";
    }
    outcome += backup == old_contents ? ", backup old" : ", backup older";
  }
  old_survives |= backup == old_contents;
  EXPECT_EQ(read_file(s.at("src")), new_contents);

  for (const std::string &name : entries(s.work)) {
    if (name == "src" || name == "dest" || name == s.older_backup() || name == s.new_backup())
      continue;
    if (mark_temporary_names(name) != ".brindle-*") {
      ADD_FAILURE() << "left in the directory: " << name;
      continue;
    }
    const std::string left = read_file(s.at(name));
    if (left == old_contents) {
      old_survives = true;
      outcome += ", old under a temporary name";
      continue;
    }
    EXPECT_EQ(new_contents.compare(0, left.size(), left), 0)
        << name << " holds neither the old file nor a part of the new one";
    // A part of the new file is never more open than its owner.
    if (left != new_contents) {
      EXPECT_EQ(testkit::mode_of(s.at(name)) & 07077, 0u) << name;
    }
    outcome += left == new_contents ? ", new under a temporary name"
                                    : ", part of new under a temporary name";
  }
  EXPECT_TRUE(old_survives) << "the old contents are lost";
  return outcome;
}

TEST_P(KilledAtEachCall, LeavesOldOrNewWholeAndEveryOldFile) {
  const walk_case &c = the_case();
  failio::report_place reports;
  failio::arming count;
  count.way = "SIGKILL";
  long calls;
  {
    walk_scene s(c);
    const run_result r = s.run(count, reports.file("count"));
    ASSERT_EQ(r.status, 0) << r.err;
    calls = failio::read_report(reports.file("count")).calls;
    ASSERT_GT(calls, 0) << "the library counted nothing";
    EXPECT_EQ(judge_remains(s), "destination new, backup old");
  }
  std::string in_between;
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    walk_scene s(c);
    failio::arming kill = count;
    kill.fail_at = n;
    const std::string report = reports.file("kill-" + std::to_string(n));
    const run_result r = s.run(kill, report);
    const failio::report said = failio::read_report(report);
    // A call the case refuses fails instead: the run goes on, and the
    // state before that call is the one before the next.
    std::string function = "?";
    bool refused = false;
    for (const failio::reported_call &call : said.failed) {
      if (call.number != n) continue;
      function = call.function;
      refused = r.signal == 0;
    }
    if (!refused) {
      EXPECT_EQ(r.signal, SIGKILL) << r.err;
    }
    const std::string outcome = judge_remains(s);
    if (outcome != "destination old, backup older" && outcome != "destination new, backup old")
      in_between += std::to_string(n) + " (" + function + "): " + outcome + "; ";
    if (HasFailure()) break;
  }
  // Where a killed run leaves more than one of the two whole states.
  RecordProperty("in_between", in_between);
}

const walk_case walk_cases[] = {
    {"simple", false, false},
    {"simple_unprivileged", false, true},
    {"numbered", true, false},
    {"numbered_unprivileged", true, true},
    // The old file is another user's, which this one may not link to.
    {"numbered_where_links_are_refused_unprivileged", true, true, "", true},
    {"numbered_where_links_are_refused", true, false, "linkat:1+:EPERM"},
    // File systems that cannot exchange names, or link files either.
    {"simple_without_exchanges", false, false, "renameat2:1+:EINVAL"},
    {"numbered_without_exchanges", true, false, "renameat2:1+:EINVAL"},
    {"simple_without_exchanges_or_links", false, false, "renameat2:1+:EINVAL,linkat:1+:EPERM",
     false, true},
    {"numbered_without_exchanges_or_links", true, false, "renameat2:1+:EINVAL,linkat:1+:EPERM",
     false, true},
};

INSTANTIATE_TEST_SUITE_P(Install, KilledAtEachCall,
                         testing::ValuesIn(testkit::on_usual_file_system(walk_cases)),
                         testkit::case_on_file_system_name<walk_case>);

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledAtEachCall,
                         testing::ValuesIn(testkit::on_mounted_file_systems(
                             walk_cases, {"simple", "numbered_unprivileged"})),
                         testkit::case_on_file_system_name<walk_case>);

// Two runs alike in everything that the process can see (arguments,
// environment, working directory, and with address randomisation off, the
// addresses of everything), each killed once its temporary file exists,
// leave two different temporary names: the kernel's random bytes tell
// them apart.
TEST(TemporaryNames, DifferBetweenRunsWithoutAddressRandomisation) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as the unprivileged user" : "as root");
    if (unprivileged && !testkit::running_as_root()) continue;
    const walk_case c{"simple", false, unprivileged};
    walk_scene s(c);
    failio::report_place reports;
    testkit::run_spec spec = install_test::in_dir(s.work);
    spec.unprivileged = unprivileged;

    // The call after the one that makes the temporary file.
    failio::arming trace;
    trace.way = "SIGKILL";
    trace.trace = true;
    trace.fixed_addresses = true;
    testkit::run_spec traced = spec;
    failio::arm(traced, "install", trace, reports.file("trace"));
    const run_result counted = install(s.args(), traced);
    ASSERT_EQ(counted.status, 0) << counted.err;
    long made_at = 0;
    for (const failio::reported_call &call : failio::read_report(reports.file("trace")).traced)
      if (made_at == 0 && call.function.rfind("open", 0) == 0 &&
          mark_temporary_names(call.detail) == ".brindle-*")
        made_at = call.number;
    ASSERT_GT(made_at, 0) << "no temporary file was made";

    std::vector<std::string> left;
    for (int run = 0; run < 2; ++run) {
      // The same scene each time: the old destination, no leftover.
      write_file(s.at("dest"), old_contents, 0640);
      write_file(s.at("dest~"), older_contents, 0600);
      if (unprivileged) {
        testkit::give_to_unprivileged(s.at("dest"));
        testkit::give_to_unprivileged(s.at("dest~"));
      }
      failio::arming kill = trace;
      kill.trace = false;
      kill.fail_at = made_at + 1;
      testkit::run_spec killed = spec;
      failio::arm(killed, "install", kill, reports.file("kill"));
      const run_result r = install(s.args(), killed);
      ASSERT_EQ(r.signal, SIGKILL) << r.err;
      std::vector<std::string> temporary;
      for (const std::string &name : entries(s.work))
        if (mark_temporary_names(name) == ".brindle-*") temporary.push_back(name);
      ASSERT_EQ(temporary.size(), 1u);
      left.push_back(temporary[0]);
      ASSERT_EQ(unlink(s.at(temporary[0]).c_str()), 0);
    }
    EXPECT_NE(left[0], left[1]);
  }
}

}  // namespace
