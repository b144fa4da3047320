// The expression of test: its tokens and the position reached in them, the
// words that are operators, the rules by argument count and the recursive
// descent over "!", "-a", "-o" and parentheses.  Every term is evaluated as
// soon as it is recognised; a syntax error ends the process (status 2).
#pragma once

// The tokens of the expression and the position of the next one not yet
// consumed.  One per run, made by evaluate_arguments and handed to every
// function that reads tokens; only arg_pos moves, and only forward.
struct parse_state {
  // The argument vector as invoked: entry 0 is the program name, entries 1
  // to arg_count - 1 the tokens, then a null entry.
  char **arg_vector;
  int arg_count;
  // Index of the next token not yet consumed; starts at 1.
  int arg_pos;
};

// Exit status for the argument vector: 0 when the expression is true, 1 when
// it is false or there are no tokens.  Syntax errors end the process (or,
// in a fuzzing build, jump to fuzz_exit_target) with status 2.  The caller
// has done the program's start-up.
int evaluate_arguments(int argc, char **argv);

// True for "=", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le",
// "-gt" and "-ge", and for no other word.
bool is_binary_operator(const char *token);

// True when the second character of `token` (a dash word of exactly two
// characters; the caller has checked the length) is a unary operator letter.
bool is_unary_operator(const char *token);

// Ends the process with "argument expected" (status 2).
[[noreturn]] void argument_expected();

// True when the two strings are equal.  The tokens compared are short, and
// a loop of our own spares the program the run-time binding of the
// library's string functions, a measurable part of its start-up cost.
inline bool same_string(const char *a, const char *b) {
  while (*a == *b) {
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
  return false;
}

// True when the token at `index` (which must exist) is exactly `word`.
inline bool token_is(const parse_state &state, int index, const char *word) {
  return same_string(state.arg_vector[index], word);
}
