#include "support/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "brindle_config.h"
#include "tests/in_child.h"

namespace {

// Runs body in a child as the program "prog", with standard output on
// out_device when one is given; the child then leaves through exit(0), so
// the at-exit close-out runs as in a program.
testkit::child_result run_in_child(const std::function<void()> &body,
                                   const char *out_device = nullptr) {
  testkit::child_spec spec;
  spec.program_name = "prog";
  return testkit::run_in_child(
      [&]() -> int {
        if (out_device != nullptr) {
          int fd = open(out_device, O_WRONLY | O_CLOEXEC);
          if (fd < 0) testkit::child_setup_failed("open", out_device);
          if (dup2(fd, 1) < 0) testkit::child_setup_failed("dup2 onto standard output");
          close(fd);
        }
        // A fresh stdio state for the redirected descriptor.
        std::clearerr(stdout);
        std::atexit(close_standard_output);
        body();
        std::exit(0);
      },
      spec);
}

TEST(CloseStandardOutput, NothingPendingLeavesStreamAlone) {
  auto r = run_in_child([] { failure_exit_status = 2; }, "/dev/full");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CloseStandardOutput, FlushFailureAtExitReportsSystemText) {
  for (int status : {1, 2}) {
    auto r = run_in_child(
        [status] {
          failure_exit_status = status;
          std::fputs("buffered, not yet written\n", stdout);
        },
        "/dev/full");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "prog: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
  }
}

TEST(CloseStandardOutput, EarlierErrorReportedWithoutSystemText) {
  auto r = run_in_child(
      [] {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::fputs("x", stdout);  // fails at once on the full device
      },
      "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: write error\n");
}

TEST(CloseStandardOutput, SuccessfulOutputIsDelivered) {
  auto r = run_in_child([] { std::fputs("hello\n", stdout); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "");
}

// Where the block operator new is asked for goes: a volatile, or an
// optimiser may drop the allocation of a block that nothing reads.
char *volatile exhausting_block = nullptr;

TEST(MemoryExhausted, EndsWithFailureStatus) {
  struct {
    const char *what;
    std::function<void()> exhaust;
  } cases[] = {
      {"alloc_or_die", [] { alloc_or_die(SIZE_MAX / 2); }},
      {"realloc_or_die", [] { realloc_or_die(nullptr, SIZE_MAX / 2); }},
#ifndef __SANITIZE_ADDRESS__
      // The address sanitizer's operator new reports exhaustion itself
      // instead of calling the new-handler.
      {"operator new", [] {
         start_program("prog", "prog");
         volatile std::size_t huge = SIZE_MAX / 2;
         exhausting_block = new char[huge];
       }},
#endif
      {"memory_exhausted", [] { memory_exhausted(); }},
  };
  for (const auto &c : cases) {
    for (int status : {1, 2}) {
      auto r = run_in_child([&] {
        failure_exit_status = status;
        c.exhaust();
      });
      EXPECT_EQ(r.status, status) << c.what;
      // (A sanitizer build may print its own warning first.)
      EXPECT_TRUE(r.err.ends_with("prog: memory exhausted\n")) << c.what << ": " << r.err;
      EXPECT_EQ(r.err.find("prog:"), r.err.rfind("prog:")) << c.what;
    }
  }
}

TEST(Allocation, ZeroSizesAndCopies) {
  void *a = alloc_or_die(0);
  EXPECT_NE(a, nullptr);
  a = realloc_or_die(a, 0);
  EXPECT_NE(a, nullptr);
  std::free(a);
  char *copy = strdup_or_die("abc");
  EXPECT_STREQ(copy, "abc");
  std::free(copy);
  copy = strdup_or_die("");
  EXPECT_STREQ(copy, "");
  std::free(copy);
}

TEST(VersionInfo, BlockLayout) {
  auto r = run_in_child([] {
    print_version_info(stdout, "install", "brindle", "1.2.3", "A. Author");
    print_version_info(stdout, nullptr, "brindle", "1.2.3", "A. Author");
  });
  std::string tail = std::string("Written by A. Author.\n\n") + BRINDLE_NOTICE +
                     "\n\n"
                     "This is free software: you are free to change and redistribute it.\n"
                     "There is NO WARRANTY, to the extent permitted by law.\n";
  EXPECT_EQ(r.out, "install (brindle) 1.2.3\n" + tail + "brindle 1.2.3\n" + tail);
  EXPECT_EQ(r.status, 0);
}

TEST(SyntaxError, PrintsProgramNameMessageAndExitsTwo) {
  auto r = run_in_child([] { syntax_error("%s: unary operator expected", "-q"); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "prog: -q: unary operator expected\n");
  r = run_in_child([] { syntax_error("argument expected", nullptr); });
  EXPECT_EQ(r.err, "prog: argument expected\n");
}

TEST(StartProgram, EmptyCommandLineUsesFallbackName) {
  auto r = run_in_child([] {
    start_program(nullptr, "test");
    syntax_error("too many arguments", nullptr);
  });
  EXPECT_EQ(r.err, "test: too many arguments\n");
}

}  // namespace
