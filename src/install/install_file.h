// Installing one source file: the copy settings install uses, and the work
// on each file, in this order: the copy, made beside the destination by
// the engine; strip (with -s); owner and group; mode; the source's time
// stamps (with -p); then the new file takes the destination's name, the
// old one going to its backup.  Until then the destination is untouched.
// Results are 0, or 1 after the failure was reported.
#pragma once

#include "copy/destination_directory.h"

struct install_options;

// Fills options.copy with the settings install uses for every file: follow
// links among the sources, read any non-directory into a regular file,
// and make each copy beside its destination (mode 0600 until finished),
// replacing the destination only once it is complete.
void set_install_defaults(install_options &options);

// A destination's directory kept open for many files (with O_PATH at
// least; -1: not open), and what is learnt about it once.
struct open_directory {
  int fd = -1;
  directory_facts facts;
};

// SOURCE to the file name DEST.  directory: DEST's directory, open for the
// run, or null.
int install_to_file(const char *source, const char *dest, const install_options &options,
                    open_directory *directory = nullptr);

// SOURCE into DIRECTORY under its last name component; directory as
// above, open on DIRECTORY.
int install_into_directory(const char *source, const char *directory,
                           const install_options &options, open_directory *opened = nullptr);

// -D: creates the missing parent directories of DEST (mode 0755) first.
int install_with_leading_dirs(const char *source, const char *dest, const install_options &options);

// The directories -D makes, DIRECTORY with its missing parents: mode 0755,
// the owner and group of -o and -g.  0, or 1 after a reported failure.
int make_leading_directories(const char *directory, const install_options &options);
