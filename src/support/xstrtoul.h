// Reading unsigned 32-bit numbers with optional size suffixes.
#pragma once

#include <cstdint>

enum numeric_parse_result : int {
  PARSE_OK = 0,
  PARSE_INVALID = 1,
  PARSE_BAD_SUFFIX = 2,
  PARSE_OVERFLOW = 3,
};

// Reads `text` in `strtol_base` (0 to 36; a larger one aborts).  `end`,
// when given, receives the position after what was read.  `allowed` lists
// the permitted suffix letters (null: none, and anything may follow the
// number); a '0' in it also admits "kB"/"KD" (powers of 1000) and "KiB".
// `value` is stored only for PARSE_OK and PARSE_BAD_SUFFIX.
numeric_parse_result xstrtoul(const char *text, char **end, int strtol_base, std::uint32_t *value,
                              const char *allowed);

// false and *word multiplied, or true (overflow) and *word unchanged.
bool scale_in_place(std::uint32_t *word, std::uint32_t factor);
bool scale_by_power(std::uint32_t *word, int base, int count);
