// The option loop of install: reads every option into the option state
// and the copy settings, and acts at once on --help, --version and option
// errors.
#pragma once

struct copy_settings;

// Returns the index in argv of the first operand; getopt_long has moved
// the operands behind the options.
int read_options(int argc, char **argv, copy_settings *settings);
