#include "test/evaluate_arguments.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr std::size_t max_tokens = 5;

std::string describe(char *const *argv) {
  std::string line;
  for (std::size_t i = 1; argv[i] != nullptr; ++i)
    line += (argv[i][0] == '\0' ? std::string("''") : std::string(argv[i])) + " ";
  return line;
}

// Runs one command line in a child, so that a syntax error (which ends the
// process) ends only the child; fails unless it exits with 0, 1 or 2.
// Nothing is allocated on the way: forking stays cheap even under a
// sanitizer that keeps freed memory around.
void expect_valid_status(char *const *argv, int argc) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A syntax error exits; leave at once with its status, skipping the
    // at-exit work of this test binary (a sanitizer's leak check costs more
    // than the whole evaluation).
    on_exit([](int status, void *) { _exit(status); }, nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    _exit(evaluate_arguments(argc, const_cast<char **>(argv)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << describe(argv) << "killed by signal " << WTERMSIG(status);
  ASSERT_LE(WEXITSTATUS(status), 2) << describe(argv);
}

// Every sequence of exactly `length` tokens drawn from `words`.
void sweep(const std::vector<std::string> &words, std::size_t length) {
  ASSERT_LE(length, max_tokens);
  std::size_t combinations = 1;
  for (std::size_t i = 0; i < length; ++i) combinations *= words.size();
  char program[] = "test";
  char *argv[max_tokens + 2];
  argv[0] = program;
  argv[length + 1] = nullptr;
  for (std::size_t n = 0; n < combinations; ++n) {
    for (std::size_t i = 0, rest = n; i < length; ++i, rest /= words.size())
      argv[i + 1] = const_cast<char *>(words[rest % words.size()].c_str());
    expect_valid_status(argv, static_cast<int>(length + 1));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// No short command line made of the words that steer the grammar may crash
// or end with a status other than 0, 1 or 2.
TEST(EvaluateArguments, EverySequenceOfUpToFourTokens) {
  const std::vector<std::string> words = {"(", ")", "!", "-a", "-o", "-l", "=", "-t", "x", ""};
  for (std::size_t length = 0; length <= 4; ++length) sweep(words, length);
}

TEST(EvaluateArguments, EverySequenceOfFiveTokens) {
  sweep({"(", ")", "!", "-a", "-l", "x"}, 5);
}

}  // namespace
