// Replacing a destination by rename.  The new file is made under a name of
// its own in the destination's directory (created exclusively, open to its
// owner only; for a destination that does not exist, with no name at all),
// given its data and attributes there, handed to the settings' finisher,
// and only then renamed (or linked) to the destination's name; an old
// destination goes to its backup name at that same moment.  Readers of the
// destination see the old file whole, then the new one whole; a failure at
// any step leaves the destination and its backups as they were, and a
// process killed part way leaves at most the temporary file.  Replacing
// needs room for the old and the new file at once.
#pragma once

#include <sys/stat.h>

#include "copy/copy_entry.h"

// What a finisher (copy_settings::finish_replacement) is handed: the
// complete file under its temporary name, just before it is renamed.
struct replacement_file {
  const char *dest_name;  // the name it is made for; messages name it
  const char *temp_name;  // where it is until then, once named
  const char *source_name;
  const struct stat *source_status;  // the source as examined before the copy
  int fd;                            // open on the file
  struct stat status;                // of fd
  // A file made for a destination that did not exist has no name at all
  // until it takes the destination's; name_replacement gives it
  // temp_name for a finisher that needs one.
  bool named;
};

// Gives an unnamed file its temporary name (a no-op for a named one): 0,
// or 1 after a reported failure.
int name_replacement(replacement_file *file);

// For a finisher whose work put a new file under temp_name (as a program
// that rewrites a file and renames its result into place does): takes a
// descriptor on what the name holds now in place of the old one.  0, or 1
// after a failure reported with failure_format (translated, one %s for
// the destination's name) and the system error.
int reopen_replacement(replacement_file *file, const char *failure_format);

// Removes the temporary file and closes its descriptor, for a finisher
// that must end the program at once.
void abandon_replacement(replacement_file *file);

// The creation step of an entry replaced by rename: copies the data into
// a temporary file, keeps its attributes, runs the finisher and puts the
// file in place, moving the old destination to state.pending_backup
// first when one is given.  0, or 1 after a reported failure and the
// entry's failure ending.
int make_replacement(entry_state &state);
