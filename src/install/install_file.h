// Installing one source file: the copy through the engine, then strip (with
// -s), owner and group, mode, and the source's time stamps (with -p), in
// that order.  Results are 0, or 1 after the failure was reported.
#pragma once

struct copy_settings;

// SOURCE to the file name DEST.
int install_to_file(const char *source, const char *dest, const copy_settings *settings);

// SOURCE into DIRECTORY under its last name component.
int install_into_directory(const char *source, const char *directory,
                           const copy_settings *settings);

// -D: creates the missing parent directories of DEST (mode 0755) first.
int install_with_leading_dirs(const char *source, const char *dest, const copy_settings *settings);

// The copy alone; a directory source is refused.
int copy_one_file(const char *source, const char *dest, const copy_settings *settings);
