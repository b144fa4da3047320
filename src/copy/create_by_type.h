// Making the destination according to the source's type: directories (then
// filled), links instead of copies, regular data, FIFOs, device and socket
// nodes and copies of symbolic links.
#pragma once

#include <sys/stat.h>

#include "copy/entry_state.h"

enum class creation_outcome {
  succeeded,       // the entry's result is 0
  failed,          // the destination was made, keeping its attributes failed
  failure_ending,  // nothing usable was made: undo what the entry did
};

creation_outcome create_destination(entry_state &state);

// Whether the source directory (by inode and device) encloses itself.
bool among_ancestors(const struct stat &source_status, const ancestor_entry *ancestors);

// The target of the symbolic link `name`, newly allocated (free() it), or
// null with errno from readlink.
char *read_link_target(const char *name);
