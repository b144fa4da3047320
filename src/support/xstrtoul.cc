// A bad base is the caller's bug, never the user's input: the check below
// stays on in every build rather than parse in a base nobody meant.
#undef NDEBUG
#include <cassert>

#include "support/xstrtoul.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool scale_in_place(std::uint32_t *word, std::uint32_t factor) {
  std::uint64_t product = static_cast<std::uint64_t>(*word) * factor;
  if (product > UINT32_MAX) return true;
  *word = static_cast<std::uint32_t>(product);
  return false;
}

bool scale_by_power(std::uint32_t *word, int base, int count) {
  while (count-- > 0)
    if (scale_in_place(word, static_cast<std::uint32_t>(base))) return true;
  return false;
}

namespace {

bool is_allowed(const char *allowed, char c) {
  // strchr would find the terminator of `allowed` itself.
  return c != '\0' && std::strchr(allowed, c) != nullptr;
}

// Multiplies *word by the unit that the suffix at `suffix` (its first
// letter allowed) names, and sets *suffix_length to the letters it takes.
// PARSE_BAD_SUFFIX (*word unchanged) for a letter that names no unit.
numeric_parse_result scale_by_suffix(std::uint32_t *word, const char *suffix, const char *allowed,
                                     int *suffix_length) {
  int base = 1024;
  *suffix_length = 1;
  if (std::strchr(allowed, '0') != nullptr) {
    // "kB" and "KD" are powers of 1000, "KiB" powers of 1024.
    switch (suffix[1]) {
      case 'B':
      case 'D':
        base = 1000;
        *suffix_length = 2;
        break;
      case 'i':
        if (suffix[2] == 'B') *suffix_length = 3;
        break;
    }
  }

  bool overflow;
  switch (*suffix) {
    case 'b':
      overflow = scale_in_place(word, 512);
      break;
    case 'B':
      overflow = scale_in_place(word, 1024);
      break;
    case 'c':
      overflow = false;
      break;
    case 'w':
      overflow = scale_in_place(word, 2);
      break;
    case 'K':
    case 'k':
      overflow = scale_by_power(word, base, 1);
      break;
    case 'M':
    case 'm':
      overflow = scale_by_power(word, base, 2);
      break;
    case 'G':
    case 'g':
      overflow = scale_by_power(word, base, 3);
      break;
    case 'T':
    case 't':
      overflow = scale_by_power(word, base, 4);
      break;
    case 'P':
      overflow = scale_by_power(word, base, 5);
      break;
    case 'E':
      overflow = scale_by_power(word, base, 6);
      break;
    case 'Z':
      overflow = scale_by_power(word, base, 7);
      break;
    case 'Y':
      overflow = scale_by_power(word, base, 8);
      break;
    default:
      return PARSE_BAD_SUFFIX;
  }
  return overflow ? PARSE_OVERFLOW : PARSE_OK;
}

}  // namespace

numeric_parse_result xstrtoul(const char *text, char **end, int strtol_base, std::uint32_t *value,
                              const char *allowed) {
  assert(0 <= strtol_base && strtol_base <= 36);

  char *stop;
  char **position = end != nullptr ? end : &stop;

  // The unsigned conversion would silently negate a minus sign.
  const unsigned char *look = reinterpret_cast<const unsigned char *>(text);
  while (std::isspace(*look)) ++look;
  if (*look == '-') return PARSE_INVALID;

  errno = 0;
  unsigned long number = std::strtoul(text, position, strtol_base);
  if (errno == ERANGE || number > UINT32_MAX) return PARSE_OVERFLOW;
  if (errno != 0) return PARSE_INVALID;  // a base the conversion refuses

  if (*position == text) {
    // No digits: a suffix alone counts as one of its unit ("k" is 1024).
    if (allowed != nullptr && is_allowed(allowed, **position))
      number = 1;
    else
      return PARSE_INVALID;
  }
  auto result = static_cast<std::uint32_t>(number);

  if (allowed == nullptr || **position == '\0') {
    *value = result;
    return PARSE_OK;
  }
  const char *suffix = *position;
  if (!is_allowed(allowed, *suffix)) {
    *value = result;
    return PARSE_BAD_SUFFIX;
  }

  int suffix_length;
  const numeric_parse_result scaled = scale_by_suffix(&result, suffix, allowed, &suffix_length);
  if (scaled == PARSE_OVERFLOW) return PARSE_OVERFLOW;
  *value = result;
  if (scaled == PARSE_BAD_SUFFIX) return PARSE_BAD_SUFFIX;
  *position += suffix_length;
  return PARSE_OK;
}
