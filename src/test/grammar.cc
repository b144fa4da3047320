#include "test/grammar.h"

#include "support/diagnostics.h"
#include "support/i18n.h"
#include "test/binary_operators.h"
#include "test/operator_words.h"
#include "test/parse_state.h"
#include "test/unary_tests.h"

namespace {

// A two-character dash word where a unary term is tried: the unary term,
// or the end of the process when the letter is not an operator letter.
bool unary_term() {
  const char *token = arg_vector[arg_pos];
  if (!is_unary_operator(token)) syntax_error(_("%s: unary operator expected"), token);
  return evaluate_unary();
}

// The number of tokens inside the parenthesis whose first inner token is at
// `first`: up to the nearest ")" among the next four places (the first inner
// token itself never closes), else everything to the end.
int inner_length(int first) {
  for (int k = 1; k <= 4; ++k)
    if (first + k >= arg_count || token_is(first + k, ")")) return k;
  return arg_count - first;
}

// parse_term after any run of "!": parentheses, binary, unary or a bare
// string.
bool positive_term() {
  const char *token = arg_vector[arg_pos];
  if (token_is(arg_pos, "(")) {
    ++arg_pos;
    if (arg_pos >= arg_count) argument_expected();
    bool value = evaluate_by_count(inner_length(arg_pos));
    if (arg_pos >= arg_count) syntax_error("%s", _("')' expected"));
    if (!token_is(arg_pos, ")")) syntax_error(_("')' expected, found %s"), arg_vector[arg_pos]);
    ++arg_pos;
    return value;
  }
  // Binary before unary: "-f = -f" compares two strings.
  if (tokens_left() >= 4 && token_is(arg_pos, "-l") && is_binary_operator(arg_vector[arg_pos + 2]))
    return evaluate_binary(true);
  if (tokens_left() >= 3 && is_binary_operator(arg_vector[arg_pos + 1]))
    return evaluate_binary(false);
  if (is_dash_letter(token)) return unary_term();
  ++arg_pos;
  return token[0] != '\0';
}

}  // namespace

bool evaluate_by_count(int n) {
  switch (n) {
    case 1:
      return one_argument_test();
    case 2:
      return two_argument_test();
    case 3:
      return three_argument_test();
    case 4:
      if (token_is(arg_pos, "!")) {
        ++arg_pos;
        return !three_argument_test();
      }
      if (token_is(arg_pos, "(") && token_is(arg_pos + 3, ")")) {
        ++arg_pos;
        bool value = two_argument_test();
        ++arg_pos;
        return value;
      }
      return parse_expression();
    default:
      return parse_expression();
  }
}

bool one_argument_test() {
  return arg_vector[arg_pos++][0] != '\0';
}

bool two_argument_test() {
  if (token_is(arg_pos, "!")) {
    ++arg_pos;
    return !one_argument_test();
  }
  if (is_dash_letter(arg_vector[arg_pos])) return unary_term();
  argument_expected();
}

bool three_argument_test() {
  // The binary rule comes first: "! = x" compares "!" with "x".
  if (is_binary_operator(arg_vector[arg_pos + 1])) return evaluate_binary(false);
  if (token_is(arg_pos, "!")) {
    ++arg_pos;
    return !two_argument_test();
  }
  if (token_is(arg_pos, "(") && token_is(arg_pos + 2, ")")) {
    ++arg_pos;
    bool value = one_argument_test();
    ++arg_pos;
    return value;
  }
  if (token_is(arg_pos + 1, "-a") || token_is(arg_pos + 1, "-o")) return parse_expression();
  syntax_error(_("%s: binary operator expected"), arg_vector[arg_pos + 1]);
}

bool parse_expression() {
  if (arg_pos >= arg_count) argument_expected();
  return parse_or();
}

// "-o" and "-a" chains are read as loops, not by recursing once per
// operator, so that a long chain cannot exhaust the stack.  Both operands
// are always evaluated, left to right.
bool parse_or() {
  bool value = parse_and();
  while (arg_pos < arg_count && token_is(arg_pos, "-o")) {
    ++arg_pos;
    bool right = parse_and();
    value = value || right;
  }
  return value;
}

bool parse_and() {
  bool value = parse_term();
  while (arg_pos < arg_count && token_is(arg_pos, "-a")) {
    ++arg_pos;
    bool right = parse_term();
    value = value && right;
  }
  return value;
}

bool parse_term() {
  if (arg_pos >= arg_count) argument_expected();
  // A run of "!" negates once for an odd count and not at all for an even
  // one; counting it avoids a recursion per "!".
  bool negate = false;
  while (token_is(arg_pos, "!")) {
    negate = !negate;
    ++arg_pos;
    if (arg_pos >= arg_count) argument_expected();
  }
  return positive_term() != negate;
}
