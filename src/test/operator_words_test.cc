/*
 * Checks the binary words against near misses and the unary letters against every non-zero byte.
 */
#include "test/operator_words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  // Zero is left out because it would end the token right after the dash; from 128 up, both sides
  // of the comparison get the same converted char.
  for (int c = 1; c < 256; ++c) {
    char token[3] = {'-', static_cast<char>(c), '\0'};
    EXPECT_EQ(is_unary_operator(token), letters.find(static_cast<char>(c)) != std::string::npos)
        << "letter " << c;
  }
}

}  // namespace
