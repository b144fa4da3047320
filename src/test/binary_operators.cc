#include "test/binary_operators.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/same_inode.h"
#include "test/grammar.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

enum integer_relation {
  RELATION_EQ,
  RELATION_NE,
  RELATION_LT,
  RELATION_LE,
  RELATION_GT,
  RELATION_GE
};

struct integer_operator {
  const char *word;
  integer_relation relation;
  const char *before;  // context naming the left operand
  const char *after;   // context naming the right operand
};

constexpr integer_operator integer_operators[] = {
    {"-eq", RELATION_EQ, N_("before -eq"), N_("after -eq")},
    {"-ne", RELATION_NE, N_("before -ne"), N_("after -ne")},
    {"-lt", RELATION_LT, N_("before -lt"), N_("after -lt")},
    {"-le", RELATION_LE, N_("before -le"), N_("after -le")},
    {"-gt", RELATION_GT, N_("before -gt"), N_("after -gt")},
    {"-ge", RELATION_GE, N_("before -ge"), N_("after -ge")},
};

const integer_operator *find_integer_operator(const char *word) {
  for (const auto &entry : integer_operators)
    if (same_string(entry.word, word)) return &entry;
  return nullptr;
}

// An integer operand: the byte length of `text` in length form, otherwise
// its value, or the end of the process naming `context`.
std::int64_t integer_operand(const char *text, bool length_form, const char *context) {
  if (length_form) return static_cast<std::int64_t>(std::strlen(text));
  std::int64_t value;
  if (!parse_integer_arg(text, &value)) integer_expected(_(context));
  return value;
}

bool compare_integers(const integer_operator &op, const char *left, bool left_length_form,
                      const char *right, bool right_length_form) {
  std::int64_t l = integer_operand(left, left_length_form, op.before);
  std::int64_t r = integer_operand(right, right_length_form, op.after);
  switch (op.relation) {
    case RELATION_EQ:
      return l == r;
    case RELATION_NE:
      return l != r;
    case RELATION_LT:
      return l < r;
    case RELATION_LE:
      return l <= r;
    case RELATION_GT:
      return l > r;
    case RELATION_GE:
      return l >= r;
  }
  return false;
}

bool same_file(const char *left, const char *right) {
  struct stat l, r;
  return stat(left, &l) == 0 && stat(right, &r) == 0 && same_inode(l, r);
}

// "-nt" (newer) when `newer` is set, else "-ot".  A name whose status
// cannot be read counts as older than any file that exists.
bool compare_times(const char *left, const char *right, bool newer) {
  std::time_t l = 0, r = 0;
  bool left_found = modification_time_of(left, &l) == 0;
  bool right_found = modification_time_of(right, &r) == 0;
  if (left_found && right_found) return newer ? l > r : l < r;
  return newer ? left_found && !right_found : right_found && !left_found;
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

int modification_time_of(const char *name, std::time_t *seconds) {
  struct stat st;
  if (stat(name, &st) != 0) return -1;
  *seconds = st.st_mtim.tv_sec;
  return 0;
}

void integer_expected(const char *context) {
  syntax_error(_("%s: integer expression expected"), context);
}

bool evaluate_binary(parse_state &state, bool left_length_form) {
  if (left_length_form) ++state.arg_pos;
  const int op = state.arg_pos + 1;
  // The callers guarantee that a token follows the operator.
  const bool right_length_form = token_is(state, op + 1, "-l") && op + 2 < state.arg_count;
  const char *left = state.arg_vector[op - 1];
  const char *word = state.arg_vector[op];
  const char *right = state.arg_vector[right_length_form ? op + 2 : op + 1];
  state.arg_pos = op + (right_length_form ? 3 : 2);

  if (word[0] == '=') return same_string(left, right);
  if (word[0] == '!') return !same_string(left, right);
  if (const integer_operator *entry = find_integer_operator(word))
    return compare_integers(*entry, left, left_length_form, right, right_length_form);

  // The file comparisons: "-ef", "-nt", "-ot".
  if (left_length_form || right_length_form) {
    if (word[1] == 'e') syntax_error("%s", _("-ef does not accept -l"));
    if (word[1] == 'n') syntax_error("%s", _("-nt does not accept -l"));
    syntax_error("%s", _("-ot does not accept -l"));
  }
  if (word[1] == 'e') return same_file(left, right);
  return compare_times(left, right, word[1] == 'n');
}
