// Moving an existing destination to its backup name.  A simple backup
// replaces the one made before it; a numbered one never replaces anything:
// a number found taken is passed over for the next, and a name that cannot
// be made distinct (when the numbered suffix had to be cut to fit) is
// refused.  No backup is ever made onto the destination's own name.
#pragma once

#include "support/owned_text.h"

enum class backup_move {
  move_away,    // the destination's name is left free
  link_beside,  // where the file system allows, the file keeps its name too
};

// Moves (or links) the destination to its backup name, reporting a
// failure ("cannot backup %s"): 0, with *made saying whether a backup was
// made (nothing there to move is no failure), or 1.  *backup may come back
// as the name really used; *name_kept says whether the file is still under
// to_name as well.
int make_reported_backup(const char *to_name, owned_text &backup, bool numbered, backup_move how,
                         bool *made, bool *name_kept);
