// The three forms of install once the command line is settled: create
// directories (-d), or install files to one name or into a directory.
// Each returns the exit status: 0, or 1 when any operand failed.
#pragma once

struct install_options;

// -d: create each operand with every missing component.
int create_directory_operands(char *const *operands, int count, const install_options &options);

// SOURCE DEST, or SOURCE... DIRECTORY, or with -t SOURCE...  With several
// sources and a last operand that is not a directory, the run ends with
// the usage hint before anything is installed; with a -t DIRECTORY that is
// not a directory (after -D tried to make it), with "target %s is not a
// directory".
int install_file_operands(char *const *operands, int count, install_options &options);
