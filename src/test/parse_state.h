// The tokens of the expression and the position of the next one not yet
// consumed, shared by every evaluator function.  Set once at entry; only
// arg_pos moves, and only forward.
#pragma once

// The argument vector as invoked: entry 0 is the program name, entries 1 to
// arg_count - 1 the tokens, then a null entry.
extern char **arg_vector;
extern int arg_count;
// Index of the next token not yet consumed; starts at 1.
extern int arg_pos;

// Ends the process with "argument expected" (status 2).
[[noreturn]] void argument_expected();

// Number of tokens from arg_pos to the end.
inline int tokens_left() {
  return arg_count - arg_pos;
}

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
inline bool token_is(int index, const char *word) {
  return same_string(arg_vector[index], word);
}

// True when `token` is a dash followed by exactly one more character.
inline bool is_dash_letter(const char *token) {
  return token[0] == '-' && token[1] != '\0' && token[2] == '\0';
}
