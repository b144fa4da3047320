// Binary operator terms: string equality, integer comparisons (either
// operand may be "-l" STRING, the length of STRING) and file comparisons.
#pragma once

#include <ctime>

// Evaluates the binary term at arg_pos and leaves arg_pos after its right
// operand.  `left_length_form`: the term starts with "-l" STRING.
bool evaluate_binary(bool left_length_form);

// 0 and *seconds set to the modification time of `name` (following
// symbolic links), or -1 when its status cannot be read.
int modification_time_of(const char *name, std::time_t *seconds);

// Ends the process with "<context>: integer expression expected" (status 2).
// `context` is already translated.
[[noreturn]] void integer_expected(const char *context);
