// Installing one source file: the copy through the engine, then strip (with
// -s), owner and group, mode, and the source's time stamps (with -p), in
// that order, all given to the new file under a temporary name before it
// replaces the destination.  Results are 0, or 1 after the failure was
// reported.
#pragma once

struct copy_settings;
struct replacement_file;

// The engine's finisher for install (context: the settings record): strip,
// owner and group, mode, times.  0, or 1 after a reported failure; a
// failing strip ends the run.
int finish_installed_file(replacement_file *file, void *context);

// SOURCE to the file name DEST.
int install_to_file(const char *source, const char *dest, const copy_settings *settings);

// SOURCE into DIRECTORY under its last name component.
int install_into_directory(const char *source, const char *directory,
                           const copy_settings *settings);

// -D: creates the missing parent directories of DEST (mode 0755) first.
int install_with_leading_dirs(const char *source, const char *dest, const copy_settings *settings);

// The copy alone; a directory source is refused.
int copy_one_file(const char *source, const char *dest, const copy_settings *settings);
