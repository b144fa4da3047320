// Reading the integer operands of test: optional blanks (space, tab), an
// optional sign directly before the digits, decimal digits accumulated
// modulo 2^64, optional blanks, nothing else.
#pragma once

#include <cstdint>

// True and *value set when `text` is such an integer; false otherwise, with
// *value untouched.
bool parse_integer_arg(const char *text, std::int64_t *value);
