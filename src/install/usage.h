// The help text and the usage hint of install.
#pragma once

// Status 0: the full help on standard output.  Otherwise the hint
// "Try `install --help' ..." on standard error.  Then exits with status.
[[noreturn]] void show_usage(int status);

// show_usage(1); the action taken after an invalid or ambiguous CONTROL word.
[[noreturn]] void usage_failure();
