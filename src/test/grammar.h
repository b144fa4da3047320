// The expression grammar of test: the rules by argument count and the
// recursive descent over "!", "-a", "-o" and parentheses.  Each function
// reads tokens at arg_pos, consumes what it recognises, evaluates it at
// once and returns its truth value, or ends the process on a syntax error.
#pragma once

// The next n tokens (n >= 1) by the rules for expressions of that length.
bool evaluate_by_count(int n);
bool one_argument_test();
bool two_argument_test();
bool three_argument_test();

// An or-expression; "argument expected" when no token is left.
bool parse_expression();
bool parse_or();
bool parse_and();
bool parse_term();
