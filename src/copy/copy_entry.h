// Copying, moving or linking one source name to one destination name: the
// per-entry procedure that copy() starts and directory copies re-enter, and
// the working state its steps share with the creation and attribute steps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "copy/destination_directory.h"
#include "support/owned_text.h"

struct backup_site;
class pending_replacement;
struct copy_settings;
struct replacement_request;

// One source directory being copied; the chain of them, innermost first,
// guards the recursion against directory cycles.
struct ancestor_entry {
  const ancestor_entry *parent;
  std::uint64_t inode;
  std::uint64_t device;
};

// What copy_one_entry knows about the entry in hand.  Made by it, read and
// updated by each of its steps, by the creation step (create_by_type.h)
// and by the attribute step (attributes.h); nothing survives the call but
// what a replacement handed to the caller of prepare_replacement takes
// over: the destination's directory and the pending backup's name.
struct entry_state {
  const char *from_name;
  const char *to_name;
  int dest_is_new;
  std::uint64_t parent_device;
  const ancestor_entry *ancestors;
  const copy_settings *co;
  int is_argument;
  int *nested_in_self;
  int *rename_done;  // may be null
  struct stat source_status;
  // As last read: for an existing destination by copy_one_entry, for a
  // directory made here by the creation step.
  struct stat dest_status;
  // Nothing is left to do for the entry, whose result is 0.
  bool done;

  // For the failure ending: the earlier copy of the source that the copied
  // sources' table gave (null when it gave none or was not asked), and the
  // backup made of the old destination (null when none was made).
  const char *earlier_copy;
  owned_text backup_name;

  // Links and copies of links skip the attribute step.
  bool keep_attributes;
  // A failure that does not stop the entry but makes its result 1.
  bool delayed_failure;
  // A new directory that had to be opened up for its owner while filled.
  bool restore_permissions;
  mode_t restore_mode;

  // Replacing by rename (copy_settings::replace_by_rename): the file is
  // made beside the destination, and the old destination goes to
  // pending_backup, or is replaced, only when the new one takes its name.
  bool replacing;
  bool dest_existed;  // the destination name held something when examined
  bool dest_is_link;  // and that was a symbolic link
  owned_text pending_backup;
  bool backup_numbered;  // pending_backup is a numbered name
  // The destination's directory, reached once for every call that names
  // something in it, and the destination's last component there; the
  // errno of a directory that could not be opened.
  destination_directory directory;
  const char *last_name;
  int directory_failure;
  // What the caller of prepare_replacement asked for, and where the new
  // file goes for it to finish (both null for copy(), which puts it in
  // place itself).
  const replacement_request *request;
  pending_replacement *pending;
  // That caller sets the source's times itself, after everything else it
  // changes: the attribute step leaves them.
  bool times_by_caller;
  // While the attribute step works on a file being made under another
  // name: that name and a descriptor open on the file (else null and -1).
  // Messages always name to_name.
  const char *work_name;
  int work_fd;
};

// 0 success, 1 failure (already reported).  parent_device is the device of
// the directory the source was found in, 0 for a top-level source, which
// is_argument marks: its settings are checked (valid_options) and it
// becomes the top-level pair.
// examined: the source's status as the caller has just read it with the
// settings' status reader, or null to read it here; request and pending:
// see prepare_replacement.
int copy_one_entry(const char *from_name, const char *to_name, int dest_is_new,
                   std::uint64_t parent_device, const ancestor_entry *ancestors,
                   const copy_settings *co, int is_argument, int *nested_in_self, int *rename_done,
                   const struct stat *examined = nullptr,
                   const replacement_request *request = nullptr,
                   pending_replacement *pending = nullptr);

// The ending of an entry that made nothing usable: a source that failed is
// neither linked to later nor taken for a loop, and an old destination
// moved aside is put back.  Returns 1, the entry's result.
int failure_ending(entry_state &state);

// The backup name of the existing destination site.to_name, of the kind
// the settings ask for (numbered_existing: numbered once a numbered backup
// is there now), the numbers in use read through the site's descriptor
// when `through_directory`, else by name; refused, reported, when it would
// be the destination's own name or would take the source's data away
// (`copied_first`: the copy is made before the backup).  0 with `backup`
// and *numbered (a numbered name) set, or 1.
int choose_backup_name(const copy_settings *co, const backup_site &site, bool through_directory,
                       const char *from_name, const struct stat &source_status, bool copied_first,
                       owned_text &backup, bool *numbered);

// The destination's directory of an entry replaced by rename, opened (or
// borrowed from the request) when first needed, and a failure to open it
// remembered: 0, or -1 with errno.
int reach_destination_directory(entry_state &state);

// The announcement of a non-directory copied: "FROM -> TO", then
// " (backup: NAME)" when backup is not null.
void announce_copy(const char *from_name, const char *to_name, const char *backup);
