// The copy engine's settings record and its entry point: copy one source
// (any file type, or a whole tree) to one destination name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "backup/backup.h"

struct chained_table;

// The numbers of the three families are fixed, and none of them is 0, what
// zero-filled memory holds: valid_options catches a record left that way
// by its sparse_mode.
enum link_following : int {
  FOLLOW_NEVER = 2,      // symbolic links among the sources are copied as links
  FOLLOW_ARGUMENTS = 3,  // top-level sources are followed, entries inside trees not
  FOLLOW_ALWAYS = 4,     // every source is followed
};

enum replace_policy : int {
  REPLACE_REFUSE = 2,
  REPLACE_ASK = 3,
  REPLACE_USUAL = 4,
};

enum sparse_mode : int {
  SPARSE_NEVER = 1,
  SPARSE_AUTO = 2,
  SPARSE_ALWAYS = 3,
};

using status_reader_fn = int (*)(const char *name, struct stat *status);

// stat and lstat.  The engine tells them apart by identity.
int status_follow(const char *name, struct stat *status);
int status_nofollow(const char *name, struct stat *status);

// Every choice the engine makes.  The caller fills one record and passes it
// to every call; the engine never changes it.  The defaults make a plain
// copy of one non-directory: sources followed through links, an existing
// destination written over without a question, holes where the source
// looks sparse, nothing of the source kept but its data, and no backup.
struct copy_settings {
  ::backup_type backup_type = ::backup_type::none;
  // A FIFO, device or socket source is read into a regular file.
  bool special_as_regular = false;
  ::link_following link_following = FOLLOW_ALWAYS;
  // An existing non-directory destination is removed before the copy.
  bool remove_dest_first = false;
  // One that cannot be opened for writing is removed and made anew.
  bool remove_unopenable_dest = false;
  bool hard_link_instead = false;
  ::replace_policy replace_policy = REPLACE_USUAL;
  bool move_instead = false;
  // The process's effective user (the caller's geteuid()); where it is not
  // 0, a change of owner refused for want of privilege goes unreported.
  std::uint32_t process_euid = 0;
  // Directories of other file systems inside a tree are made, not filled.
  bool same_device_only = false;
  bool keep_owner = false;
  bool keep_permissions = false;
  bool keep_times = false;
  // The extended attributes copied: those whose names match; none when
  // null.
  const char *xattr_name_pattern = nullptr;
  bool keep_hard_links = false;
  // A failure to keep times, owner or permissions fails the entry (else it
  // is only reported).
  bool keep_failure_is_error = false;
  bool descend_into_dirs = false;
  // The copy gets the permission bits fixed_mode, unless the source's are
  // kept or it is moved.
  bool apply_fixed_mode = false;
  std::uint32_t fixed_mode = 0;
  ::sparse_mode sparse_mode = SPARSE_AUTO;
  bool symlink_instead = false;
  bool only_if_newer = false;
  bool announce_actions = false;
  // Set together with link_following: status_follow, or status_nofollow
  // with FOLLOW_NEVER.
  status_reader_fn status_reader = status_follow;
  bool stdin_is_terminal = false;
  // The tables of destinations made and of sources given by top-level
  // copies (copy_tables.h), or null.
  chained_table *dest_table = nullptr;
  chained_table *source_table = nullptr;
  // A regular copy is made beside the destination and takes its name only
  // once it is complete; an old destination goes to its backup name, or is
  // replaced, at that moment and not before.  A failure at any step leaves
  // the destination and its backups as they were.  See replacement.h.
  bool replace_by_rename = false;
};

// The pair of the latest top-level call (copy, or prepare_replacement in
// replacement.h); messages about a directory copied into itself name it.
extern const char *top_from_name;
extern const char *top_to_name;

// Asserts (and aborts) on a record the program filled wrongly: a backup
// kind or sparse mode of no known value, as in zero-filled memory.
bool valid_options(const copy_settings *co);

// 0 success, 1 failure (already reported).  *nested_in_self is cleared on
// entry and set when a directory was to be copied or moved into itself.
// rename_done may be null.
int copy(const char *from_name, const char *to_name, int dest_is_new, const copy_settings *options,
         int *nested_in_self, int *rename_done);
