// Copying what a source directory holds, entry by entry, into a destination
// directory that already exists.
#pragma once

#include <sys/stat.h>

struct ancestor_entry;
struct copy_settings;

// 0 when every entry was copied; -1 when the directory could not be read
// (reported here) or some entry failed (reported by that entry).
// ancestors already includes this directory.  Each entry's nested-in-self
// flag is ORed into *nested_in_self.
int copy_directory_contents(const char *source_dir, const char *dest_dir, int dest_is_new,
                            const struct stat *source_status, const ancestor_entry *ancestors,
                            const copy_settings *co, int *nested_in_self);

// The names of a directory but "." and "..", each followed by a NUL, the
// list ended by an empty name, in stream order; free() it.  Null with errno
// set when the directory cannot be opened, read or closed.
char *read_directory_names(const char *directory);
