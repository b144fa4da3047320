#include "test/grammar.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/manual_fixture.h"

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

TEST(IsBinaryOperator, ExactlyTheElevenWords) {
  for (const char *word :
       {"=", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"})
    EXPECT_TRUE(is_binary_operator(word)) << word;
  for (const char *word : {"==", "<", ">", "!", "", "-", "-e", "-eqq", "eq", "-EQ", "=!",
                           "!==", "-n", "-a", "-o", "--", "-nt ", " -nt", "=="})
    EXPECT_FALSE(is_binary_operator(word)) << '"' << word << '"';
}

TEST(IsUnaryOperator, ExactlyTheOperatorLetters) {
  const std::string letters = "GLNOSabcdefghknoprstuwxz";
  for (int c = 1; c < 256; ++c) {
    char token[3] = {'-', static_cast<char>(c), '\0'};
    EXPECT_EQ(is_unary_operator(token), letters.find(static_cast<char>(c)) != std::string::npos)
        << "letter " << c;
  }
}

// The manual page documents exactly the operators the evaluator knows:
// every word the operator tables accept is named in the page, and every
// operator tag of the page is one the evaluator accepts.

using testkit::mentions;

// Every binary operator word: the tables are searched exhaustively over
// all words of one to three bytes, which is longer than any of them.
std::vector<std::string> binary_operators() {
  std::vector<std::string> words;
  char word[4] = {};
  for (int a = 1; a < 256; ++a) {
    word[0] = static_cast<char>(a);
    word[1] = word[2] = '\0';
    if (is_binary_operator(word)) words.push_back(word);
    for (int b = 1; b < 256; ++b) {
      word[1] = static_cast<char>(b);
      word[2] = '\0';
      if (is_binary_operator(word)) words.push_back(word);
      for (int c = 1; c < 256; ++c) {
        word[2] = static_cast<char>(c);
        if (is_binary_operator(word)) words.push_back(word);
      }
    }
  }
  return words;
}

// Every unary operator: a dash and any byte the table accepts.
std::vector<std::string> unary_operators() {
  std::vector<std::string> words;
  for (int c = 1; c < 256; ++c) {
    const char word[3] = {'-', static_cast<char>(c), '\0'};
    if (is_unary_operator(word)) words.push_back(word);
  }
  return words;
}

std::string page() {
  return testkit::manual_page_path("test");
}

TEST(OperatorsInManual, EveryOperatorIsNamedInThePage) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  const std::string text = testkit::page_text(page());
  std::vector<std::string> binary = binary_operators();
  std::vector<std::string> unary = unary_operators();
  // The search itself: eleven binary words and 24 letters.
  EXPECT_EQ(binary.size(), 11u);
  EXPECT_EQ(unary.size(), 24u);
  for (const std::string &word : binary) EXPECT_TRUE(mentions(text, word)) << word;
  for (const std::string &word : unary) EXPECT_TRUE(mentions(text, word)) << word;
  // The grammar's own words, and the length operand.
  for (const char *word : {"!", "-a", "-o", "(", ")", "-l"})
    EXPECT_TRUE(mentions(text, word)) << word;
}

TEST(OperatorsInManual, ThePageListsExactlyTheKnownOperators) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  // The tags of the operator lists, as formatted: "-f FILE", "-t FD",
  // "FILE1 -nt FILE2", "STRING1 = STRING2".
  testkit::formatted_page formatted =
      testkit::format_page(page(), {"-Tascii", "-P-cbou", "-rLL=2000n"});
  auto is_operand = [](const std::string &w) {
    return w == "FILE" || w == "FD" || w == "NAME" || w == "STRING" ||
           (w.size() > 1 && std::isupper(static_cast<unsigned char>(w[0])) &&
            std::isdigit(static_cast<unsigned char>(w.back())));
  };
  std::set<std::string> documented;
  std::istringstream lines(formatted.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 7, "       ") != 0 || line.size() < 8 || line[7] == ' ') continue;
    // A short tag shares its line with the description, after a gap.
    std::istringstream words(line.substr(7, line.find("  ", 7) - 7));
    std::vector<std::string> tag;
    for (std::string word; words >> word;) tag.push_back(word);
    if (tag.size() == 2 && tag[0].size() == 2 && tag[0][0] == '-' && is_operand(tag[1]))
      documented.insert(tag[0]);
    // Binary tags, but not the connectives "EXPRESSION1 -a EXPRESSION2".
    if (tag.size() == 3 && is_operand(tag[0]) && is_operand(tag[2]) && tag[1] != "-a" &&
        tag[1] != "-o")
      documented.insert(tag[1]);
  }
  std::set<std::string> known;
  for (const std::string &word : binary_operators()) known.insert(word);
  for (const std::string &word : unary_operators()) known.insert(word);
  EXPECT_EQ(documented, known);
}

}  // namespace
