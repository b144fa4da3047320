// Putting a finished file in its destination's place and giving the old
// destination its backup name, or the old file its name back.  A simple
// backup replaces the one made before it; a numbered one never replaces
// anything: a number found taken is passed over for the next, and a name
// that cannot be made distinct (when the numbered suffix had to be cut to
// fit) is refused.  No backup is ever made onto the destination's own
// name.
#pragma once

#include <cstddef>

#include "support/owned_text.h"

// Where a destination and its backups are.  Backup names are made from
// the destination's whole name; the system calls take them relative to
// directory_fd, past their first `skip` bytes (the destination's
// directory part, or nothing with AT_FDCWD).
struct backup_site {
  int directory_fd;
  const char *to_name;
  std::size_t skip;
  const char *relative(const char *name) const { return name + skip; }
};

// Moves the file under `from` to the name `to` unless that name is taken:
// by the rename that refuses to replace, else by a link and the removal
// of `from`.  Where the file system has neither, the name is looked at
// first (a file made there in between by another process would then be
// replaced).  0, or -1 with errno (EEXIST: the name is taken).
int move_without_replacing(int from_directory_fd, const char *from, int to_directory_fd,
                           const char *to);

// Moves the destination to its backup name, leaving its own name free,
// reporting a failure ("cannot backup %s"): 0, with *made saying whether a
// backup was made (nothing there to move is no failure), or 1.  `backup`
// may come back as the name really used.
int make_reported_backup(const backup_site &site, owned_text &backup, bool numbered, bool *made);

// An old file moved to its backup name for a copy that failed takes the
// destination's name back, reporting a failure ("cannot un-backup %s") and,
// with `announce`, the move back.
void put_backup_back(const backup_site &site, const char *backup, bool announce);

enum class replace_outcome {
  replaced,        // the new file is in place, the old one under its backup name
  refused,         // reported; the destination as it was, the new file at new_name or gone
  left_displaced,  // in place, but what it displaced is left at new_name (reported or not)
  left_reported,   // in place, but what it displaced is left under a name reported
};

// Puts the finished file `new_name` (in new_directory_fd) in the
// destination's place where nothing is to be backed up, by a rename over
// whatever stands there: replaced, or refused after "cannot remove %s"
// (`dest_existed`: something stood under the name when it was examined) or
// "cannot create regular file %s".
replace_outcome rename_into_place(const backup_site &site, int new_directory_fd,
                                  const char *new_name, bool dest_existed);

// Puts the finished file `new_name` (in new_directory_fd) in the
// destination's place and gives the file it displaces the backup name
// (*made; `backup` comes back as the name used), so that the destination's
// name holds the old file or the new one at every moment, and a backup
// that cannot be made leaves the destination and every backup as they
// were.  The new file takes the destination's name by an exchange, which
// tells exactly which file it displaced, so that runs racing to one
// destination each back up the version they replaced, and no version is
// lost or kept twice.  A numbered backup is a second name of the old file
// made first; a run that displaced another file than it linked (another
// run replaced the destination in between) gives that file this backup
// name instead.  Where links to the old file are refused, the new file
// takes the backup number first and then exchanges names with the
// destination.  A simple backup is the displaced file renamed over the
// previous one.  Where names cannot be exchanged, the new file is renamed
// over the destination while the old file has a second name (its backup
// name, or for a simple backup a temporary one renamed over the previous
// backup after); where links are refused too, the old file is moved to
// that name, and the destination's name is missing until the new file
// takes it.  `dest_existed`: something stood under the destination's name
// when it was examined (the messages differ); `announce`: an old file put
// back from its backup name is announced.
replace_outcome replace_with_backup(const backup_site &site, int new_directory_fd,
                                    const char *new_name, owned_text &backup, bool numbered,
                                    bool dest_existed, bool announce, bool *made);
