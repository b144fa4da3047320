// The copy engine's settings record and its entry point: copy one source
// (any file type, or a whole tree) to one destination name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "backup/backup.h"

struct chained_table;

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
// to every call; the engine never changes it.  Flags are int truth values.
struct copy_settings {
  ::backup_type backup_type;
  int special_as_regular;
  ::link_following link_following;
  int remove_dest_first;
  int remove_unopenable_dest;
  int hard_link_instead;
  ::replace_policy replace_policy;
  int move_instead;
  std::uint32_t process_euid;
  int same_device_only;
  int keep_owner;
  int keep_permissions;
  int keep_times;
  const char *xattr_name_pattern;
  int keep_hard_links;
  int keep_failure_is_error;
  int descend_into_dirs;
  int apply_fixed_mode;
  std::uint32_t fixed_mode;
  ::sparse_mode sparse_mode;
  int symlink_instead;
  int only_if_newer;
  int announce_actions;
  status_reader_fn status_reader;
  int stdin_is_terminal;
  chained_table *dest_table;
  chained_table *source_table;
  // A regular copy is made beside the destination and takes its name only
  // once it is complete; an old destination goes to its backup name, or is
  // replaced, at that moment and not before.  A failure at any step leaves
  // the destination and its backups as they were.  See replacement.h.
  int replace_by_rename;
};

// The pair given to the latest call of copy; messages about a directory
// copied into itself name it.
extern const char *top_from_name;
extern const char *top_to_name;

// Asserts (and aborts) on a record the program filled wrongly.
bool valid_options(const copy_settings *co);

// 0 success, 1 failure (already reported).  *nested_in_self is cleared on
// entry and set when a directory was to be copied or moved into itself.
// rename_done may be null.
int copy(const char *from_name, const char *to_name, int dest_is_new, const copy_settings *options,
         int *nested_in_self, int *rename_done);
// copy() for a source the caller has just examined with the settings'
// status reader: source_status is taken instead of reading it again.
int copy_examined(const char *from_name, const struct stat *source_status, const char *to_name,
                  int dest_is_new, const copy_settings *options, int *nested_in_self,
                  int *rename_done);
