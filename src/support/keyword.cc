/*
 * Resolves a possibly shortened word to its index in a null-ended table, and writes the
 * diagnostics when that fails. match_keyword_or_die chains the steps: a negative result of
 * match_keyword goes on unchanged as the problem code of report_bad_keyword, then the table is
 * listed, then the failure action runs. The values serve only to tell synonyms from distinct
 * choices.
 */
#include "support/keyword.h"

#include <error.h>

#include <cstdio>
#include <cstring>

#include "support/i18n.h"
#include "support/quote.h"

void (*keyword_failure_action)() = nullptr;

namespace {

const char *value_at(const void *values, std::size_t value_size, std::ptrdiff_t index) {
  return static_cast<const char *>(values) + static_cast<std::size_t>(index) * value_size;
}

// Raw bytes are compared, so padding inside a value type counts as well.
bool same_value(const void *values, std::size_t value_size, std::ptrdiff_t a, std::ptrdiff_t b) {
  return std::memcmp(value_at(values, value_size, a), value_at(values, value_size, b),
                     value_size) == 0;
}

}  // namespace

std::ptrdiff_t match_keyword(const char *argument, const char *const *table, const void *values,
                             std::size_t value_size) {
  const std::size_t length = std::strlen(argument);
  std::ptrdiff_t found = -1;
  bool ambiguous = false;
  for (std::ptrdiff_t i = 0; table[i] != nullptr; ++i) {
    if (std::strncmp(table[i], argument, length) != 0) continue;
    // An exact match wins over any abbreviation, wherever it stands.
    if (table[i][length] == '\0') return i;
    // Comparing with the first match alone is enough, since equality of bytes is transitive. The
    // scan goes on after an ambiguity because a later exact match overrides it.
    if (found == -1)
      found = i;
    else if (values == nullptr || !same_value(values, value_size, found, i))
      ambiguous = true;  // synonyms of one value may share a prefix
  }
  return ambiguous ? -2 : found;
}

void report_bad_keyword(const char *context, const char *argument, std::ptrdiff_t problem) {
  const char *format =
      problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s");
  // The two slots must differ: both quoted strings are in use in one call, and a shared slot would
  // hold only the later one.
  error(0, 0, format, quote_style_n(0, QUOTE_LOCALE, argument), quote_arg_n(1, context));
}

void list_valid_keywords(const char *const *table, const void *values, std::size_t value_size) {
  std::fputs(_("Valid arguments are:"), stderr);
  std::ptrdiff_t line_start = -1;
  for (std::ptrdiff_t i = 0; table[i] != nullptr; ++i) {
    if (line_start == -1 || values == nullptr || !same_value(values, value_size, line_start, i)) {
      std::fprintf(stderr, "\n  - `%s'", table[i]);
      line_start = i;
    } else {
      std::fprintf(stderr, ", `%s'", table[i]);
    }
  }
  std::fputc('\n', stderr);
}

std::ptrdiff_t match_keyword_or_die(const char *context, const char *argument,
                                    const char *const *table, const void *values,
                                    std::size_t value_size, void (*failure_action)()) {
  std::ptrdiff_t index = match_keyword(argument, table, values, value_size);
  if (index >= 0) return index;
  report_bad_keyword(context, argument, index);
  list_valid_keywords(table, values, value_size);
  if (failure_action != nullptr) failure_action();
  return -1;
}
