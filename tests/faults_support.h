// Shared by the fault-injection tests of install: running it, the message
// forms, and the checks that no data was lost.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/fixtures.h"
#include "tests/install_fixtures.h"

namespace faults {

inline std::string diagnostic(const std::string &text) {
  return "install: " + text + "\n";
}

using install_test::install;

// A destination left behind by a failed copy must not pass for an
// installed file: it never has more than the owner's bits.
inline void expect_not_presented_as_installed(const std::string &path) {
  if (!testkit::exists(path)) return;
  struct stat status = testkit::lstat_of(path);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
  EXPECT_EQ(status.st_mode & 07077, 0u)
      << path << " was left with mode " << std::oct << (status.st_mode & 07777);
}

}  // namespace faults
