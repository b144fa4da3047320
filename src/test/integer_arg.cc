#include "test/integer_arg.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool parse_integer_arg(const char *text, std::int64_t *value) {
  const char *p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    if (!is_digit(p[1])) return false;
    negative = *p == '-';
    ++p;
  }
  if (!is_digit(*p)) return false;
  // Digits beyond the 64-bit range wrap around modulo 2^64: that is the
  // defined reading of such a number, not an error.
  std::uint64_t accumulated = 0;
  while (is_digit(*p)) accumulated = accumulated * 10 + static_cast<unsigned>(*p++ - '0');
  while (is_blank(*p)) ++p;
  if (*p != '\0') return false;
  if (negative) accumulated = 0 - accumulated;
  *value = static_cast<std::int64_t>(accumulated);
  return true;
}
