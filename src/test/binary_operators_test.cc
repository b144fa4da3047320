/*
 * Runs parse_integer_arg over a table of texts it must accept, each with its number, and a table
 * it must refuse, using EXPECT checks so one failing row does not hide later ones.
 */
#include "test/binary_operators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct valid_case {
  const char *text;
  std::int64_t value;
};

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

TEST(ParseIntegerArg, ReadsValidForms) {
  // The last row is 10^20 - 1; taking away 5 * 2^64 leaves 7766279631452241919, still below 2^63
  // and so positive.
  const valid_case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"7", 7},
      {"007", 7},
      {" +7 ", 7},
      {"\t\t-12\t ", -12},
      {"  42", 42},
      {"42  ", 42},
      {"9223372036854775807", int64_max},
      {"-9223372036854775808", int64_min},
      // Beyond the range the digits wrap around modulo 2^64.
      {"9223372036854775808", int64_min},
      {"18446744073709551615", -1},
      {"18446744073709551616", 0},
      {"18446744073709551617", 1},
      {"-18446744073709551617", -1},
      {"99999999999999999999", 7766279631452241919},
  };
  for (const auto &c : cases) {
    // No row expects 12345, so a true result without a store still fails.
    std::int64_t value = 12345;
    EXPECT_TRUE(parse_integer_arg(c.text, &value)) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

TEST(ParseIntegerArg, RejectsEverythingElseAndLeavesTheValue) {
  // Newline, vertical tab and carriage return are not blanks here, and a blank may not follow the
  // sign.
  const char *const cases[] = {
      "",   " ",  "\t ", "+",   "-",   "--5", "+-5", "- 5", "+ 5",  "5 6",  "0x10", "1e3", "5a",
      "a5", "5-", "1.0", "\n5", "5\n", "\v5", "5\r", "٣",   "five", "+\t5", "5 -",  " - ", "++5",
  };
  for (const char *text : cases) {
    // Shows up a store made before the refusal, such as 5 from "5 6".
    std::int64_t value = 12345;
    EXPECT_FALSE(parse_integer_arg(text, &value)) << '"' << text << '"';
    EXPECT_EQ(value, 12345) << '"' << text << '"';
  }
}

}  // namespace
