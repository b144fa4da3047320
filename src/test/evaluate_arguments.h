// The evaluation of a whole command line: sets the parse state, evaluates
// the expression and checks that it used every token.
#pragma once

// Exit status for the argument vector: 0 when the expression is true, 1 when
// it is false or there are no tokens.  Syntax errors end the process (or,
// in a fuzzing build, jump to fuzz_exit_target) with status 2.  The caller
// has done the program's start-up.
int evaluate_arguments(int argc, char **argv);
