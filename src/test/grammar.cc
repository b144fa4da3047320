#include "test/grammar.h"

#include <cstddef>

#include "support/diagnostics.h"
#include "support/i18n.h"
#include "test/binary_operators.h"
#include "test/deep_stack.h"
#include "test/unary_tests.h"

namespace {

// Parentheses nest the grammar once per "(" token, so the stack an
// expression needs grows with its token count.  Measured on the deepest
// form, one "(" per level: under 128 bytes a token optimised, about 260
// unoptimised, more with sanitizers.  These bounds leave fourfold room.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDLE_SANITIZED_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(BRINDLE_SANITIZED_FRAMES)
constexpr std::size_t stack_bytes_per_token = 2048;
#elif defined(__OPTIMIZE__)
constexpr std::size_t stack_bytes_per_token = 512;
#else
constexpr std::size_t stack_bytes_per_token = 1024;
#endif

bool evaluate_by_count(parse_state &state, int n);
bool parse_expression(parse_state &state);

// Number of tokens from arg_pos to the end.
int tokens_left(const parse_state &state) {
  return state.arg_count - state.arg_pos;
}

// True when `token` is a dash followed by exactly one more character.
bool is_dash_letter(const char *token) {
  return token[0] == '-' && token[1] != '\0' && token[2] == '\0';
}

// A two-character dash word where a unary term is tried: the unary term,
// or the end of the process when the letter is not an operator letter.
bool unary_term(parse_state &state) {
  const char *token = state.arg_vector[state.arg_pos];
  if (!is_unary_operator(token)) syntax_error(_("%s: unary operator expected"), token);
  return evaluate_unary(state);
}

bool one_argument_test(parse_state &state) {
  return state.arg_vector[state.arg_pos++][0] != '\0';
}

bool two_argument_test(parse_state &state) {
  if (token_is(state, state.arg_pos, "!")) {
    ++state.arg_pos;
    return !one_argument_test(state);
  }
  if (is_dash_letter(state.arg_vector[state.arg_pos])) return unary_term(state);
  argument_expected();
}

bool three_argument_test(parse_state &state) {
  const int pos = state.arg_pos;
  // The binary rule comes first: "! = x" compares "!" with "x".
  if (is_binary_operator(state.arg_vector[pos + 1])) return evaluate_binary(state, false);
  if (token_is(state, pos, "!")) {
    ++state.arg_pos;
    return !two_argument_test(state);
  }
  if (token_is(state, pos, "(") && token_is(state, pos + 2, ")")) {
    ++state.arg_pos;
    bool value = one_argument_test(state);
    ++state.arg_pos;
    return value;
  }
  if (token_is(state, pos + 1, "-a") || token_is(state, pos + 1, "-o"))
    return parse_expression(state);
  syntax_error(_("%s: binary operator expected"), state.arg_vector[pos + 1]);
}

// The number of tokens inside the parenthesis whose first inner token is at
// `first`: up to the nearest ")" among the next four places (the first inner
// token itself never closes), else everything to the end.
int inner_length(const parse_state &state, int first) {
  for (int k = 1; k <= 4; ++k)
    if (first + k >= state.arg_count || token_is(state, first + k, ")")) return k;
  return state.arg_count - first;
}

// A parenthesised expression, its "(" at arg_pos.
bool parenthesised(parse_state &state) {
  ++state.arg_pos;
  if (state.arg_pos >= state.arg_count) argument_expected();
  bool value = evaluate_by_count(state, inner_length(state, state.arg_pos));
  if (state.arg_pos >= state.arg_count) syntax_error("%s", _("')' expected"));
  if (!token_is(state, state.arg_pos, ")"))
    syntax_error(_("')' expected, found %s"), state.arg_vector[state.arg_pos]);
  ++state.arg_pos;
  return value;
}

// parse_term after any run of "!": parentheses, binary, unary or a bare
// string.
bool positive_term(parse_state &state) {
  const int pos = state.arg_pos;
  const char *token = state.arg_vector[pos];
  if (token_is(state, pos, "(")) return parenthesised(state);
  // Binary before unary: "-f = -f" compares two strings.
  if (tokens_left(state) >= 4 && token_is(state, pos, "-l") &&
      is_binary_operator(state.arg_vector[pos + 2]))
    return evaluate_binary(state, true);
  if (tokens_left(state) >= 3 && is_binary_operator(state.arg_vector[pos + 1]))
    return evaluate_binary(state, false);
  if (is_dash_letter(token)) return unary_term(state);
  ++state.arg_pos;
  return token[0] != '\0';
}

bool parse_term(parse_state &state) {
  if (state.arg_pos >= state.arg_count) argument_expected();
  // A run of "!" negates once for an odd count and not at all for an even
  // one; counting it avoids a recursion per "!".
  bool negate = false;
  while (token_is(state, state.arg_pos, "!")) {
    negate = !negate;
    ++state.arg_pos;
    if (state.arg_pos >= state.arg_count) argument_expected();
  }
  return positive_term(state) != negate;
}

// "-o" and "-a" chains are read as loops, not by recursing once per
// operator, so that a long chain cannot exhaust the stack.  Both operands
// are always evaluated, left to right.
bool parse_and(parse_state &state) {
  bool value = parse_term(state);
  while (state.arg_pos < state.arg_count && token_is(state, state.arg_pos, "-a")) {
    ++state.arg_pos;
    bool right = parse_term(state);
    value = value && right;
  }
  return value;
}

bool parse_or(parse_state &state) {
  bool value = parse_and(state);
  while (state.arg_pos < state.arg_count && token_is(state, state.arg_pos, "-o")) {
    ++state.arg_pos;
    bool right = parse_and(state);
    value = value || right;
  }
  return value;
}

// An or-expression; "argument expected" when no token is left.
bool parse_expression(parse_state &state) {
  if (state.arg_pos >= state.arg_count) argument_expected();
  return parse_or(state);
}

// The next n tokens (n >= 1) by the rules for expressions of that length.
bool evaluate_by_count(parse_state &state, int n) {
  switch (n) {
    case 1:
      return one_argument_test(state);
    case 2:
      return two_argument_test(state);
    case 3:
      return three_argument_test(state);
    case 4:
      if (token_is(state, state.arg_pos, "!")) {
        ++state.arg_pos;
        return !three_argument_test(state);
      }
      if (token_is(state, state.arg_pos, "(") && token_is(state, state.arg_pos + 3, ")")) {
        ++state.arg_pos;
        bool value = two_argument_test(state);
        ++state.arg_pos;
        return value;
      }
      return parse_expression(state);
    default:
      return parse_expression(state);
  }
}

int evaluate_whole_expression(void *context) {
  parse_state &state = *static_cast<parse_state *>(context);
  bool value = evaluate_by_count(state, state.arg_count - 1);
  if (state.arg_pos != state.arg_count) syntax_error("%s", _("too many arguments"));
  return value ? 0 : 1;
}

}  // namespace

bool is_binary_operator(const char *token) {
  if (token[0] == '=') return token[1] == '\0';
  if (token[0] == '!') return token[1] == '=' && token[2] == '\0';
  if (token[0] != '-' || token[1] == '\0' || token[2] == '\0' || token[3] != '\0') return false;
  static constexpr const char *words[] = {"nt", "ot", "ef", "eq", "ne", "lt", "le", "gt", "ge"};
  for (const char *word : words)
    if (token[1] == word[0] && token[2] == word[1]) return true;
  return false;
}

bool is_unary_operator(const char *token) {
  // A plain search: strchr would also match the terminating zero.
  for (const char *letter = "GLNOSabcdefghknoprstuwxz"; *letter != '\0'; ++letter)
    if (*letter == token[1]) return true;
  return false;
}

void argument_expected() {
  syntax_error("%s", _("argument expected"));
}

int evaluate_arguments(int argc, char **argv) {
  parse_state state{argv, argc, 1};
  if (state.arg_count < 2) return 1;
  return run_with_stack(static_cast<std::size_t>(state.arg_count) * stack_bytes_per_token,
                        evaluate_whole_expression, &state);
}
