#include "install/command_line.h"

#include <gtest/gtest.h>

#include "support/allocation_faults_test.h"

namespace {

// Running out of memory while MODE is compiled, at each allocation the
// compilation makes, ends the run with "memory exhausted" and status 1.
TEST(ComputeInstallMode, MemoryExhaustedWhileCompiling) {
  if (!allocation_faults::available()) GTEST_SKIP() << "the allocator is the sanitizer's";
  for (long fail_at = 1; fail_at <= 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    EXPECT_EXIT(
        {
          install_options options;
          options.mode_text = "u+x,g+w,o+r";
          allocation_faults::scope allocations(fail_at);
          compute_install_mode(options);
        },
        testing::ExitedWithCode(1), ": memory exhausted\n$");
  }
}

}  // namespace
