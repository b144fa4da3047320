// Binary operator terms: string equality, integer comparisons (either
// operand may be "-l" STRING, the length of STRING) and file comparisons,
// and the reading of integer operands they share with "-t".
#pragma once

#include <cstdint>
#include <ctime>

struct parse_state;

// Evaluates the binary term at arg_pos and leaves arg_pos after its right
// operand.  `left_length_form`: the term starts with "-l" STRING.
bool evaluate_binary(parse_state &state, bool left_length_form);

// An integer operand: optional blanks (space, tab), an optional sign
// directly before the digits, decimal digits accumulated modulo 2^64,
// optional blanks, nothing else.  True and *value set when `text` is such
// an integer; false otherwise, with *value untouched.
bool parse_integer_arg(const char *text, std::int64_t *value);

// 0 and *seconds set to the modification time of `name` (following
// symbolic links), or -1 when its status cannot be read.
int modification_time_of(const char *name, std::time_t *seconds);

// Ends the process with "<context>: integer expression expected" (status 2).
// `context` is already translated.
[[noreturn]] void integer_expected(const char *context);
