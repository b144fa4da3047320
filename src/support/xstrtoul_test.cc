/*
 * Tests the number parser mainly through tables whose rows pair a text, base and suffix list with
 * the expected result, stored value and end position. One checker runs each row twice, with and
 * without an end pointer, and uses a marker value to notice a store that should not have happened.
 * The two multiplication helpers are tested directly, the base check through death tests. Random
 * texts in tightly sized blocks then probe the parser for reads beyond the terminator.
 */
#include "support/xstrtoul.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Placed in the output before a call; finding it there afterwards means that nothing was stored.
// No table row expects this number as a real result, so the two cannot be confused.
constexpr std::uint32_t untouched = 0xdeadbeef;

struct parse_case {
  const char *text;
  int base;
  const char *allowed;  // null: no suffixes
  numeric_parse_result result;
  std::optional<std::uint32_t> value;  // empty: nothing may be stored
  // An offset from the start of text. Rows with a minus sign must use -1: the parser rejects them
  // before the conversion runs, so the end pointer is still null and no offset can be computed
  // from it.
  std::ptrdiff_t end;                  // -1: not checked
};

void check_cases(const std::vector<parse_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base) + " allowed " +
                 (c.allowed != nullptr ? std::string("\"") + c.allowed + "\"" : "none"));
    std::uint32_t value = untouched;
    char *end = nullptr;
    EXPECT_EQ(xstrtoul(c.text, &end, c.base, &value, c.allowed), c.result);
    // An empty expectation turns into the marker, so one comparison covers both "stored this" and
    // "stored nothing".
    EXPECT_EQ(value, c.value.value_or(untouched));
    if (c.end >= 0) {
      EXPECT_EQ(end - c.text, c.end);
    }

    // The end position is optional.
    std::uint32_t again = untouched;
    // With a null end the parser tracks the position in a local variable of its own. It still
    // needs that position to find the suffix, so the result and value must match the first call.
    EXPECT_EQ(xstrtoul(c.text, nullptr, c.base, &again, c.allowed), c.result);
    EXPECT_EQ(again, value);
  }
}

// Base 0 lets the prefix choose: "0x1F" is 31 and "017" is octal 15. A lone "0x" has no
// hexadecimal digit after it, so only the "0" is read and the end stays at the x. In base 36, "zz"
// is 35 * 36 + 35 = 1295. "-0" is refused like any other minus sign, although its value would fit.
TEST(Xstrtoul, PlainNumbers) {
  check_cases({
      {"42", 0, nullptr, PARSE_OK, 42, 2},
      {"0x1F", 0, nullptr, PARSE_OK, 31, 4},
      {"017", 0, nullptr, PARSE_OK, 15, 3},
      {"0", 0, nullptr, PARSE_OK, 0, 1},
      {"  7", 0, nullptr, PARSE_OK, 7, 3},
      {"\t\n 9", 0, nullptr, PARSE_OK, 9, 4},
      {"+5", 0, nullptr, PARSE_OK, 5, 2},
      {"-1", 0, nullptr, PARSE_INVALID, {}, -1},
      {"  -1", 0, nullptr, PARSE_INVALID, {}, -1},
      {"-0", 0, nullptr, PARSE_INVALID, {}, -1},
      {"4294967295", 0, nullptr, PARSE_OK, 4294967295u, 10},
      {"4294967296", 0, nullptr, PARSE_OVERFLOW, {}, -1},
      {"0x100000000", 0, nullptr, PARSE_OVERFLOW, {}, -1},
      {"99999999999999999999999", 0, nullptr, PARSE_OVERFLOW, {}, -1},
      // Without a suffix list anything may follow; the end tells where.
      {"12abc", 0, nullptr, PARSE_OK, 12, 2},
      {"12 ", 0, nullptr, PARSE_OK, 12, 2},
      {"0x", 0, nullptr, PARSE_OK, 0, 1},
      {"", 0, nullptr, PARSE_INVALID, {}, -1},
      {"abc", 0, nullptr, PARSE_INVALID, {}, -1},
      {"   ", 0, nullptr, PARSE_INVALID, {}, -1},
      {"zz", 36, nullptr, PARSE_OK, 1295, 2},
      {"ff", 16, nullptr, PARSE_OK, 255, 2},
      {"102", 2, nullptr, PARSE_OK, 2, 2},
      // Base 1 passes the range check but is no base at all.
      {"1", 1, nullptr, PARSE_INVALID, {}, -1},
  });
}

// Octal 755 is 7 * 64 + 5 * 8 + 5 = 493. The digit 8 ends an octal number, so "758" stores 75
// octal = 61 and reports the 8 as a bad suffix at offset 2, whereas "8" alone has no digits at
// all. 40000000000 is 4 * 8^10 = 2^32, the first value that is too large.
TEST(Xstrtoul, OctalModes) {
  check_cases({
      {"755", 8, "", PARSE_OK, 493, 3},
      {"0755", 8, "", PARSE_OK, 493, 4},
      {"4755", 8, "", PARSE_OK, 2541, 4},
      {"758", 8, "", PARSE_BAD_SUFFIX, 61, 2},
      {"75 ", 8, "", PARSE_BAD_SUFFIX, 61, 2},
      {"x", 8, "", PARSE_INVALID, {}, -1},
      {"8", 8, "", PARSE_INVALID, {}, -1},
      {"", 8, "", PARSE_INVALID, {}, -1},
      {"u+x", 8, "", PARSE_INVALID, {}, -1},
      {"-7", 8, "", PARSE_INVALID, {}, -1},
      {"40000000000", 8, "", PARSE_OVERFLOW, {}, -1},
  });
}

// "1T" multiplies by 1024 four times: 2^30 still fits after the third step and the fourth
// overflows. Zero stays zero at each step, so "0T" and even "0Y" succeed. In " k" the conversion
// finds no digits and leaves the end at the start of the text, so the character tested as a suffix
// is the space, not the k.
TEST(Xstrtoul, SizeSuffixes) {
  const char *every = "bBcwkKMmGgTtPEZY";
  check_cases({
      {"1b", 0, every, PARSE_OK, 512, 2},
      {"1B", 0, every, PARSE_OK, 1024, 2},
      {"7c", 0, every, PARSE_OK, 7, 2},
      {"3w", 0, every, PARSE_OK, 6, 2},
      {"1k", 0, every, PARSE_OK, 1024, 2},
      {"1K", 0, every, PARSE_OK, 1024, 2},
      {"1M", 0, every, PARSE_OK, 1u << 20, 2},
      {"1m", 0, every, PARSE_OK, 1u << 20, 2},
      {"1G", 0, every, PARSE_OK, 1u << 30, 2},
      {"3g", 0, every, PARSE_OK, 3u << 30, 2},
      {"1T", 0, every, PARSE_OVERFLOW, {}, -1},
      {"1t", 0, every, PARSE_OVERFLOW, {}, -1},
      {"1P", 0, every, PARSE_OVERFLOW, {}, -1},
      {"1E", 0, every, PARSE_OVERFLOW, {}, -1},
      {"1Z", 0, every, PARSE_OVERFLOW, {}, -1},
      {"1Y", 0, every, PARSE_OVERFLOW, {}, -1},
      {"0T", 0, every, PARSE_OK, 0, 2},
      {"0Y", 0, every, PARSE_OK, 0, 2},
      // Overflow from the factor alone, just below and at 2^32.
      {"4194303k", 0, every, PARSE_OK, 4294966272u, 8},
      {"4194304k", 0, every, PARSE_OVERFLOW, {}, -1},
      {"8388608b", 0, every, PARSE_OVERFLOW, {}, -1},
      {"2147483648w", 0, every, PARSE_OVERFLOW, {}, -1},
      {"4294967295c", 0, every, PARSE_OK, 4294967295u, 11},
      // Without the digit zero in the list, what follows the letter is not
      // looked at.
      {"1kB", 0, every, PARSE_OK, 1024, 2},
      {"1kiB", 0, every, PARSE_OK, 1024, 2},
      // A letter alone is one of its unit; white space before it is not.
      {"k", 0, every, PARSE_OK, 1024, 1},
      {"b", 0, every, PARSE_OK, 512, 1},
      {" k", 0, every, PARSE_INVALID, {}, -1},
      {"x", 0, every, PARSE_INVALID, {}, -1},
      // Characters outside the list.
      {"12 ", 0, every, PARSE_BAD_SUFFIX, 12, 2},
      {"5q", 0, every, PARSE_BAD_SUFFIX, 5, 1},
      {"5", 0, every, PARSE_OK, 5, 1},
      {"0x10k", 0, every, PARSE_OK, 16384, 5},
  });
}

TEST(Xstrtoul, PowersOfAThousand) {
  // The '0' makes the parser look past the unit letter. "kB" and "kD" then take two characters and
  // "kiB" three, but "ki" without the B takes only the k. The gap between the bases shows at 4:
  // "4GB" is 4000000000 and fits, while "4G" is 2^32 and does not.
  const char *kmg = "kMG0";
  check_cases({
      {"2k", 0, kmg, PARSE_OK, 2048, 2},
      {"2kB", 0, kmg, PARSE_OK, 2000, 3},
      {"2kD", 0, kmg, PARSE_OK, 2000, 3},
      {"2kiB", 0, kmg, PARSE_OK, 2048, 4},
      {"2ki", 0, kmg, PARSE_OK, 2048, 2},
      {"2kBytes", 0, kmg, PARSE_OK, 2000, 3},
      {"k", 0, kmg, PARSE_OK, 1024, 1},
      {"kB", 0, kmg, PARSE_OK, 1000, 2},
      {"2MB", 0, kmg, PARSE_OK, 2000000, 3},
      {"2MiB", 0, kmg, PARSE_OK, 2u << 20, 4},
      {"3G", 0, kmg, PARSE_OK, 3u << 30, 2},
      {"4GB", 0, kmg, PARSE_OK, 4000000000u, 3},
      {"4G", 0, kmg, PARSE_OVERFLOW, {}, -1},
      {"5GB", 0, kmg, PARSE_OVERFLOW, {}, -1},
      {"3x", 0, kmg, PARSE_BAD_SUFFIX, 3, 1},
      {"2K", 0, kmg, PARSE_BAD_SUFFIX, 2, 1},
      // The digit zero is a digit before it can be a suffix.
      {"20", 0, kmg, PARSE_OK, 20, 2},
      // "B" keeps its own factor whatever the base.
      {"3BB", 0, "B0", PARSE_OK, 3072, 3},
      {"1KD", 0, "K0", PARSE_OK, 1000, 3},
  });
}

// A letter can pass the list and still match no unit in the suffix switch. The number is then
// stored unscaled and the end stays on the letter, so a lone "x" gives the implied 1 at offset 0.
TEST(Xstrtoul, AllowedLetterWithoutAFactor) {
  check_cases({
      {"5x", 0, "kx", PARSE_BAD_SUFFIX, 5, 1},
      {"x", 0, "x", PARSE_BAD_SUFFIX, 1, 0},
      {"5k", 0, "kx", PARSE_OK, 5120, 2},
  });
}

// The parser's source undefines NDEBUG before including <cassert>, so these deaths happen in
// release builds too. The pattern is the text of the asserted expression: rewording that assertion
// means changing it here as well.
TEST(Xstrtoul, BaseAbove36IsAnInternalError) {
  std::uint32_t value;
  EXPECT_DEATH(xstrtoul("1", nullptr, 37, &value, nullptr),
               "0 <= strtol_base && strtol_base <= 36");
  EXPECT_DEATH(xstrtoul("1", nullptr, -1, &value, nullptr),
               "0 <= strtol_base && strtol_base <= 36");
}

// The product is formed in 64 bits and compared with the 32-bit maximum. 65537 * 65535 is exactly
// 2^32 - 1 and fits; with 65536 it is 2^32 + 65536, so the call reports overflow and the word
// keeps 65537.
TEST(ScaleInPlace, DetectsOverflowAndLeavesTheWord) {
  struct scale_case {
    std::uint32_t word, factor;
    bool overflow;
    std::uint32_t result;
  };
  const std::vector<scale_case> cases = {
      {3, 5, false, 15},
      {0xffffffffu, 1, false, 0xffffffffu},
      {0x7fffffffu, 2, false, 0xfffffffeu},
      {0x80000000u, 2, true, 0x80000000u},
      {0x10000, 0x10000, true, 0x10000},
      {0, 0xffffffffu, false, 0},
      {65537, 65535, false, 4294967295u},
      {65537, 65536, true, 65537},
      {7, 0, false, 0},  // a zero factor is no overflow and no division by zero
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.word) + " * " + std::to_string(c.factor));
    std::uint32_t word = c.word;
    EXPECT_EQ(scale_in_place(&word, c.factor), c.overflow);
    EXPECT_EQ(word, c.result);
  }
}

// A count of 0 multiplies nothing and cannot overflow. From 1, a base of 1024 first overflows at
// the fourth step, while 4 * 1000^3 = 4000000000 still fits.
TEST(ScaleByPower, MultipliesCountTimes) {
  std::uint32_t word = 3;
  EXPECT_FALSE(scale_by_power(&word, 1024, 3));
  EXPECT_EQ(word, 3u << 30);
  word = 5;
  EXPECT_FALSE(scale_by_power(&word, 1000, 0));
  EXPECT_EQ(word, 5u);
  word = 1;
  EXPECT_TRUE(scale_by_power(&word, 1024, 4));
  word = 4;
  EXPECT_FALSE(scale_by_power(&word, 1000, 3));
  EXPECT_EQ(word, 4000000000u);
}

// No text may crash the parser or make it read past the terminator; each
// text sits in a block of exactly its size so that the sanitizers see an
// overread.
TEST(Xstrtoul, AnyTextIsSafe) {
  // The fixed seed repeats the same texts from run to run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 random(1222);
  const char alphabet[] = "0123456789abcdefxXiBDkKMmGgTtPEZYbcw+- \t";
  // Both bounds are inclusive and sizeof counts the terminator, so pick can also choose the '\0'
  // that ends the alphabet. That is how texts come to be cut short below.
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1), size(0, 8), any(1, 255);
  const char *lists[] = {nullptr, "", "kMG0", "bBcwkKMmGgTtPEZY0", "x0"};
  // Each fifth round draws arbitrary nonzero bytes, including those above 127, where a signed char
  // would be negative. The other rounds stay with characters the parser treats specially, which
  // reach the suffix code far more often.
  for (int round = 0; round < 50000; ++round) {
    std::string text(size(random), ' ');
    for (char &c : text)
      c = round % 5 == 0 ? static_cast<char>(any(random)) : alphabet[pick(random)];
    // The parser stops at the first zero byte. Cutting there makes the terminator the last byte of
    // the block, so reading one byte further leaves the allocation.
    if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.c_str(), text.size() + 1);
    for (int base : {0, 8, 10, 16, 36}) {
      for (const char *allowed : lists) {
        std::uint32_t value = untouched;
        char *end = nullptr;
        numeric_parse_result result = xstrtoul(exact.get(), &end, base, &value, allowed);
        ASSERT_TRUE(result >= PARSE_OK && result <= PARSE_OVERFLOW);
        // Only these two results promise a usable end. It may sit on the terminator but not past
        // it, even after a suffix of up to three characters has been added.
        if (result == PARSE_OK || result == PARSE_BAD_SUFFIX) {
          ASSERT_GE(end, exact.get());
          ASSERT_LE(end, exact.get() + text.size()) << text;
        }
        if (result == PARSE_INVALID || result == PARSE_OVERFLOW) {
          ASSERT_EQ(value, untouched);
        }
      }
    }
  }
}

}  // namespace
