// Which tokens are operators: the eleven binary operator words, and the
// unary operator letters that may follow a dash.
#pragma once

// True for "=", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le",
// "-gt" and "-ge", and for no other word.
bool is_binary_operator(const char *token);

// True when the second character of `token` (a dash word of exactly two
// characters; the caller has checked the length) is a unary operator letter.
bool is_unary_operator(const char *token);
