#include "test/evaluate_arguments.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs one command line in a child, so that a syntax error (which ends the
// process) ends only the child; fails unless it exits with 0, 1 or 2.
void expect_valid_status(std::vector<std::string> tokens) {
  std::vector<char *> argv;
  for (auto &t : tokens) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    _exit(evaluate_arguments(static_cast<int>(tokens.size()), argv.data()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string line;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    line += (tokens[i].empty() ? "''" : tokens[i]) + " ";
  ASSERT_TRUE(WIFEXITED(status)) << line << "killed by signal " << WTERMSIG(status);
  ASSERT_LE(WEXITSTATUS(status), 2) << line;
}

// Every sequence of exactly `length` tokens drawn from `words`.
void sweep(const std::vector<std::string> &words, std::size_t length) {
  std::size_t combinations = 1;
  for (std::size_t i = 0; i < length; ++i) combinations *= words.size();
  for (std::size_t n = 0; n < combinations; ++n) {
    std::vector<std::string> tokens = {"test"};
    for (std::size_t i = 0, rest = n; i < length; ++i, rest /= words.size())
      tokens.push_back(words[rest % words.size()]);
    expect_valid_status(tokens);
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
