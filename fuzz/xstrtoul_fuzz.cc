// xstrtoul on any text, base and suffix set, checked against a direct
// reading of its rules: the result, the value stored (or left alone) and
// the end position.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "support/xstrtoul.h"

namespace {

// A failed parse carries zeros in value and end; the caller compares neither of them and instead
// checks that its own variable was left alone.
struct expectation {
  numeric_parse_result result;
  std::uint32_t value;  // meaningful for PARSE_OK and PARSE_BAD_SUFFIX
  std::size_t end;      // meaningful for PARSE_OK and PARSE_BAD_SUFFIX
};

// strchr also finds the terminator of the set, so a zero byte is ruled out first; otherwise the
// end of the text would count as an allowed suffix.
bool allows(const char *allowed, char c) {
  return c != '\0' && std::strchr(allowed, c) != nullptr;
}

// The factor of a suffix letter as an exact 128-bit number; 0 for an
// allowed letter that is no known suffix.
unsigned __int128 factor_of(char letter, unsigned base) {
  int power;
  switch (letter) {
    case 'b':
      return 512;
    case 'B':
      return 1024;
    case 'c':
      return 1;
    case 'w':
      return 2;
    case 'K':
    case 'k':
      power = 1;
      break;
    case 'M':
    case 'm':
      power = 2;
      break;
    case 'G':
    case 'g':
      power = 3;
      break;
    case 'T':
    case 't':
      power = 4;
      break;
    case 'P':
      power = 5;
      break;
    case 'E':
      power = 6;
      break;
    case 'Z':
      power = 7;
      break;
    case 'Y':
      power = 8;
      break;
    default:
      return 0;
  }
  // The largest factor is 1024 to the 8th, 2^80, and the value multiplied by it is below 2^32, so
  // the product stays under 2^112 and cannot overflow here.
  unsigned __int128 factor = 1;
  while (power-- > 0) factor *= base;
  return factor;
}

expectation expected(const char *text, int base, const char *allowed) {
  const char *look = text;
  while (std::isspace(static_cast<unsigned char>(*look))) ++look;
  // strtoull accepts a minus sign and negates the result, so "-18446744073709551615" would come
  // back as 1; the sign has to be refused before the call.
  if (*look == '-') return {PARSE_INVALID, 0, 0};

  char *stop;
  errno = 0;
  unsigned long long number = std::strtoull(text, &stop, base);
  // The limit applies to the bare number, before any suffix is looked at: 4294967296 overflows
  // even when a bad suffix follows it.
  if (errno == ERANGE || number > UINT32_MAX) return {PARSE_OVERFLOW, 0, 0};
  // A base that strtoull refuses, such as 1, ends here, before stop is read, because it may not
  // have been set.
  if (errno != 0) return {PARSE_INVALID, 0, 0};
  std::size_t end = static_cast<std::size_t>(stop - text);
  // Without digits an allowed letter stands for one of its unit, so "k" gives 1024. stop is then
  // the very start of the text, so " k" is judged by its space.
  if (stop == text) {
    if (allowed == nullptr || !allows(allowed, *stop)) return {PARSE_INVALID, 0, 0};
    number = 1;
  }
  auto value = static_cast<std::uint32_t>(number);
  if (allowed == nullptr || text[end] == '\0') return {PARSE_OK, value, end};
  if (!allows(allowed, text[end])) return {PARSE_BAD_SUFFIX, value, end};

  unsigned suffix_base = 1024;
  std::size_t length = 1;
  // A '0' in the set turns on the longer forms: 1kB is 1000, 1kiB is 1024, and a plain 1k stays
  // 1024 with one character consumed.
  if (std::strchr(allowed, '0') != nullptr) {
    if (text[end + 1] == 'B' || text[end + 1] == 'D') {
      suffix_base = 1000;
      length = 2;
    } else if (text[end + 1] == 'i' && text[end + 2] == 'B') {
      length = 3;
    }
  }
  unsigned __int128 factor = factor_of(text[end], suffix_base);
  if (factor == 0) return {PARSE_BAD_SUFFIX, value, end};
  unsigned __int128 product = factor * value;
  // 4194303k is 4294966272 and still fits; 4194304k is exactly 2^32 and does not.
  if (product > UINT32_MAX) return {PARSE_OVERFLOW, 0, 0};
  return {PARSE_OK, static_cast<std::uint32_t>(product), end + length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  static const int bases[] = {0, 8, 10, 16, 2, 36};
  std::uint8_t base_choice = in.byte();
  // Bytes below 200 pick a common base; the other 56 values, taken modulo 37, reach every base
  // from 0 to 36, including the invalid 1.
  int base = base_choice < 200 ? bases[base_choice % 6] : base_choice % 37;

  std::string custom;
  const char *allowed;
  switch (in.choice(6)) {
    case 0:
      allowed = nullptr;
      break;
    case 1:
      allowed = "";
      break;
    case 2:
      allowed = "kMG0";
      break;
    case 3:
      allowed = "bBcwkKmMgGtTPEZY0";
      break;
    case 4:
      allowed = "bBcwkKmMgGtTPEZY";
      break;
    default:
      custom = in.until('\0');
      allowed = custom.c_str();
      break;
  }
  std::string text = in.rest();
  const char *begin = text.c_str();

  // Preset so that a store on a failed parse shows up below.
  const std::uint32_t untouched = 0xdeadbeef;
  std::uint32_t value = untouched;
  char *end = nullptr;
  numeric_parse_result result = xstrtoul(begin, &end, base, &value, allowed);
  expectation want = expected(begin, base, allowed);

  FUZZ_CHECK(result == want.result);
  if (result == PARSE_OK || result == PARSE_BAD_SUFFIX) {
    FUZZ_CHECK(value == want.value);
    FUZZ_CHECK(end == begin + want.end);
  } else {
    FUZZ_CHECK(value == untouched);
  }
  if (allowed == nullptr) FUZZ_CHECK(result != PARSE_BAD_SUFFIX);

  // Without a place for the end position the answer is the same.
  std::uint32_t again = untouched;
  FUZZ_CHECK(xstrtoul(begin, nullptr, base, &again, allowed) == result);
  FUZZ_CHECK(again == value);
  return 0;
}
