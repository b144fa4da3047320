// Making the destination according to the source's type: directories (then
// filled), links instead of copies, regular data, FIFOs, device and socket
// nodes and copies of symbolic links; and, replacing by rename, the file
// made beside the destination (replacement_maker.h), handed to the caller
// of prepare_replacement or put in place at once.
#pragma once

#include <sys/stat.h>

#include "copy/copy_entry.h"

// The last steps of copy_one_entry: the destination made, then given its
// attributes.  0, or 1 after a reported failure; when nothing usable was
// made, the entry's failure ending has been taken.
int create_destination(entry_state &state);

// Whether the source directory (by inode and device) encloses itself.
bool among_ancestors(const struct stat &source_status, const ancestor_entry *ancestors);

// The target of the symbolic link `name`, newly allocated (free() it), or
// null with errno from readlink.
char *read_link_target(const char *name);
