// test(1) documents exactly the operators the evaluator knows: every word
// the operator tables accept is named in the page, and every operator tag
// of the page is one the evaluator accepts.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/operator_words.h"
#include "tests/manual_fixture.h"

namespace {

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
