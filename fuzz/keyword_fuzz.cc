// match_keyword on tables of any words, with and without values (synonyms
// share a value), checked against its rules: an exact match wins, a
// unique abbreviation (or abbreviations of one value) is found, anything
// else is invalid or ambiguous.  The diagnostics run too.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/keyword.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  const std::size_t count = in.choice(12);
  static const std::size_t value_sizes[] = {0, 1, 4};
  const std::size_t value_size = value_sizes[in.choice(3)];
  std::string argument = in.until('\n');
  std::vector<std::string> words;
  std::vector<std::uint8_t> values;
  for (std::size_t i = 0; i < count; ++i) {
    words.push_back(in.until('\n'));
    // Few distinct values, so that synonyms are common.
    std::uint8_t value = in.choice(3);
    for (std::size_t b = 0; b < (value_size == 0 ? 1 : value_size); ++b) values.push_back(value);
  }
  std::vector<const char *> table;
  for (const std::string &word : words) table.push_back(word.c_str());
  table.push_back(nullptr);
  const void *value_table = value_size == 0 ? nullptr : values.data();
  const char *arg = argument.c_str();
  const std::size_t length = std::strlen(arg);

  std::ptrdiff_t result = match_keyword(arg, table.data(), value_table, value_size);

  std::ptrdiff_t first_exact = -1;
  std::vector<std::size_t> prefixed;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strncmp(table[i], arg, length) != 0) continue;
    if (table[i][length] == '\0' && first_exact == -1) first_exact = static_cast<std::ptrdiff_t>(i);
    prefixed.push_back(i);
  }
  auto same_value = [&](std::size_t a, std::size_t b) {
    return value_size != 0 &&
           std::memcmp(&values[a * value_size], &values[b * value_size], value_size) == 0;
  };

  if (first_exact != -1) {
    FUZZ_CHECK(result == first_exact);
  } else if (prefixed.empty()) {
    FUZZ_CHECK(result == -1);
  } else {
    bool one_value = true;
    for (std::size_t i : prefixed)
      if (i != prefixed[0] && !same_value(i, prefixed[0])) one_value = false;
    FUZZ_CHECK(result == (one_value ? static_cast<std::ptrdiff_t>(prefixed[0]) : -2));
  }

  // The reporting path: a failure action that returns leaves -1.
  std::ptrdiff_t reported =
      match_keyword_or_die("--context", arg, table.data(), value_table, value_size, [] {});
  FUZZ_CHECK(reported == (result >= 0 ? result : -1));
  return 0;
}
