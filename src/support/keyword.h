// Matching an argument against a table of keywords, allowing unambiguous
// abbreviations, with the diagnostics for a bad argument.
#pragma once

#include <cstddef>

// Tables are arrays of terminated strings ended by a null entry, with a
// parallel array of values `value_size` bytes wide (values may be null).

// Index of the keyword; -1 when none matches; -2 when ambiguous.
std::ptrdiff_t match_keyword(const char *argument, const char *const *table, const void *values,
                             std::size_t value_size);

// "invalid argument %s for %s" (problem -1) or "ambiguous argument %s for %s".
void report_bad_keyword(const char *context, const char *argument, std::ptrdiff_t problem);

// "Valid arguments are:" and one line per value, on standard error.
void list_valid_keywords(const char *const *table, const void *values, std::size_t value_size);

// The index, or, after the diagnostics and the failure action, -1.
std::ptrdiff_t match_keyword_or_die(const char *context, const char *argument,
                                    const char *const *table, const void *values,
                                    std::size_t value_size, void (*failure_action)());

// The action install hands to match_keyword_or_die; set by the program.
extern void (*keyword_failure_action)();
