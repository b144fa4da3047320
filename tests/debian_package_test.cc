// The Debian package's version, the one its changelog opens with, is the
// version this build has and the programs report, so a release moves both
// together.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"

namespace {

// The version of the changelog's first entry: "brindle (VERSION) ...".
std::string changelog_version() {
  const std::string changelog =
      testkit::read_file(std::string(BRINDLE_SOURCE_DIR) + "/debian/changelog");
  const std::string start = "brindle (";
  if (changelog.compare(0, start.size(), start) != 0) return "";
  std::size_t end = changelog.find(')', start.size());
  if (end == std::string::npos || changelog.find('\n') < end) return "";
  return changelog.substr(start.size(), end - start.size());
}

TEST(DebianPackage, ChangelogVersionIsTheVersionTheProgramsReport) {
  const std::string version = changelog_version();
  ASSERT_NE(version, "") << "debian/changelog does not begin with \"brindle (VERSION)\"";
  EXPECT_EQ(testkit::build_setting("BRINDLE_VERSION"), version);
  testkit::run_result r = testkit::run_program("install", {"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "install (brindle) " + version);
}

}  // namespace
