// Scratch directories on file systems of a chosen kind: ext4, xfs and
// btrfs on loop images, a tmpfs, and overlays, which is what packages and
// container images are installed onto.  Each kind is mounted by the test
// process itself (only root can), the first time one of its tests asks
// for it, and is gone when the process ends, however it ends: the process
// mounts in a mount namespace of its own where it can; where it cannot,
// the next test process to mount removes what one killed before its
// clean-up left.  While a test runs on a kind, every temp_dir it makes
// lies on it.
//
// For GoogleTest: a table's cases run on the usual scratch directory (the
// table's names unchanged) and some of them again on each kind mounted
// here, as one more instantiation whose names end in "On" and the kind.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/case_names.h"
#include "tests/fixtures.h"

namespace testkit {

enum class file_system {
  usual,  // where temp_dir makes its directories otherwise: under /tmp
  ext4,
  xfs,
  btrfs,
  tmpfs,
  // An overlay whose layers lie on a tmpfs, one overlay for each temp_dir:
  // see settle() for the files of a lower layer.
  overlay,
};

// "usual", "ext4", "xfs", "btrfs", "tmpfs", "overlay".
const char *name_of(file_system kind);

inline void PrintTo(file_system kind, std::ostream *os) {
  *os << name_of(kind);
}

// Every kind the tests mount.
inline const std::vector<file_system> mounted_file_systems = {
    file_system::ext4, file_system::xfs, file_system::btrfs, file_system::tmpfs,
    file_system::overlay};

// While it lives, temp_dir makes its directories on a file system of the
// given kind, mounted for this process the first time it is asked for.
// One at a time.
class scratch_on {
 public:
  explicit scratch_on(file_system kind);
  ~scratch_on();
  scratch_on(const scratch_on &) = delete;
  scratch_on &operator=(const scratch_on &) = delete;

  // Whether temp_dir now makes its directories there.
  bool ready() const { return why_not_.empty(); }
  // Otherwise why not, and whether that is this machine's lack (not root,
  // no such file system in the kernel, no loop devices, no mkfs program)
  // rather than a fault of the set-up.
  const std::string &why_not() const { return why_not_; }
  bool impossible_here() const { return impossible_here_; }

 private:
  std::string why_not_;
  bool impossible_here_ = false;
};

// A new directory where temp_dir makes its directories now (mode 0755).
std::string make_scratch_directory();

// On an overlay: what the test has put in `dir` so far becomes a lower
// layer, so that what a run changes there is copied up first, as in a
// container whose image holds the old files.  Nothing below `dir` may be
// open or mounted.  On every other kind it does nothing.
void settle(const temp_dir &dir);

// ---- GoogleTest: tables and tests run on each file system. ----

// One case of a table, run on one file system.
template <typename Case>
struct on_file_system {
  Case c;
  file_system fs;
};

template <typename Case>
void PrintTo(const on_file_system<Case> &p, std::ostream *os) {
  *os << testing::PrintToString(p.c);
  if (p.fs != file_system::usual) *os << " on " << name_of(p.fs);
}

// Every case of a table on the usual scratch directory.
template <typename Case, std::size_t count>
std::vector<on_file_system<Case>> on_usual_file_system(const Case (&cases)[count]) {
  std::vector<on_file_system<Case>> all;
  for (const Case &c : cases) all.push_back({c, file_system::usual});
  return all;
}

// The cases of a table with the given names, each on every kind mounted
// here.  A name that no case has is a mistake in the test.
template <typename Case, std::size_t count>
std::vector<on_file_system<Case>> on_mounted_file_systems(
    const Case (&cases)[count], std::initializer_list<std::string_view> names) {
  std::vector<on_file_system<Case>> chosen;
  for (std::string_view name : names) {
    const Case *found = nullptr;
    for (const Case &c : cases)
      if (name == c.name) found = &c;
    if (found == nullptr) throw std::logic_error("no case named " + std::string(name));
    for (file_system fs : mounted_file_systems) chosen.push_back({*found, fs});
  }
  return chosen;
}

// The name of a test of a table on a file system: its case's name, then,
// on a mounted file system, "On" and its kind ("NumberedUnprivilegedOnExt4").
template <typename Case>
std::string case_on_file_system_name(const testing::TestParamInfo<on_file_system<Case>> &info) {
  std::string words = info.param.c.name;
  if (info.param.fs != file_system::usual) words += std::string(" on ") + name_of(info.param.fs);
  return test_name(words);
}

// The names of tests that take only the file system ("Ext4").
inline std::string file_system_name(const testing::TestParamInfo<file_system> &info) {
  return test_name(name_of(info.param));
}

// Skips the current test when `scratch` cannot be had here, and fails it
// when it should have been.
inline void skip_or_fail_unless_ready(const scratch_on &scratch) {
  if (scratch.ready()) return;
  if (scratch.impossible_here()) GTEST_SKIP() << scratch.why_not();
  FAIL() << scratch.why_not();
}

// The fixture of a table whose cases run on file systems: every temp_dir
// of a case lies on the case's file system, chosen before the fixture's
// own members are made.  A case whose file system cannot be had here is
// skipped.  A fixture deriving from it checks IsSkipped() and
// HasFatalFailure() after calling its SetUp.
template <typename Case>
class table_on_file_systems : public testing::TestWithParam<on_file_system<Case>> {
 protected:
  table_on_file_systems() : scratch_(this->GetParam().fs) {}
  void SetUp() override { skip_or_fail_unless_ready(scratch_); }
  const Case &the_case() const { return this->GetParam().c; }
  file_system fs() const { return this->GetParam().fs; }

 private:
  scratch_on scratch_;
};

// The fixture of a test run on each file system it is instantiated with.
class test_on_file_systems : public testing::TestWithParam<file_system> {
 protected:
  test_on_file_systems() : scratch_(GetParam()) {}
  void SetUp() override { skip_or_fail_unless_ready(scratch_); }

 private:
  scratch_on scratch_;
};

}  // namespace testkit
