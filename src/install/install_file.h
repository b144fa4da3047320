// Installing one source file: the copy settings install uses, the owner
// and group it gives, and the work on each file: the copy through the
// engine, then strip (with -s), owner and group, mode, and the source's
// time stamps (with -p), in that order, all given to the new file under a
// temporary name before it replaces the destination.  Results are 0, or 1
// after the failure was reported.
#pragma once

struct install_options;

// Fills options.copy with the settings install uses for every file: follow
// links among the sources, read any non-directory into a regular file,
// make the copy under a temporary name (mode 0600), give it its final
// owner, group, mode and times there through the engine's finisher, which
// reads `options`, and only then rename it over the destination.
void set_install_defaults(install_options &options);

// Sets target_owner and target_group from owner_text and group_text: a
// name in the user or group database first, else a number (decimal, 0
// octal, 0x hexadecimal; anything after it is ignored).  -1 when not
// given.  An unknown owner or group ends the program ("invalid user %s" /
// "invalid group %s").
void resolve_owner_and_group(install_options &options);

// SOURCE to the file name DEST.
int install_to_file(const char *source, const char *dest, const install_options &options);

// SOURCE into DIRECTORY under its last name component.
int install_into_directory(const char *source, const char *directory,
                           const install_options &options);

// -D: creates the missing parent directories of DEST (mode 0755) first.
int install_with_leading_dirs(const char *source, const char *dest, const install_options &options);

// The copy alone; a directory source is refused.
int copy_one_file(const char *source, const char *dest, const install_options &options);
