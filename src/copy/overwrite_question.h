// Asking on the terminal whether an existing destination may be replaced.
#pragma once

#include <sys/stat.h>

// "%s: overwrite %s? " or, for a file the process may not write,
// "%s: overwrite %s, overriding mode %04lo? ", on standard error.
void ask_overwrite(const char *name, const struct stat *status);

// Reads one line from standard input; true when it says yes in the
// locale's language.
bool read_yes_answer();
