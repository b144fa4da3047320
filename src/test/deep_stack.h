// Running a deeply recursive computation on a stack sized for it.
#pragma once

#include <cstddef>

// Calls `work` with `context` and returns its result, on a fresh stack of
// at least `stack_bytes` when that is more than the ordinary stack can be
// trusted to hold, else on the current stack.  Ends the process with "memory
// exhausted" when no such stack can be had.  A fatal end inside `work`
// (end_process) ends the process as it would on the ordinary stack.
int run_with_stack(std::size_t stack_bytes, int (*work)(void *context), void *context);
