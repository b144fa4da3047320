// What copy_one_entry knows about the entry in hand once it has decided to
// make the destination; creating it by type and keeping its attributes both
// read and update it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "support/owned_text.h"

struct ancestor_entry;
struct copy_settings;

struct entry_state {
  const char *from_name;
  const char *to_name;
  int dest_is_new;
  std::uint64_t parent_device;
  const ancestor_entry *ancestors;
  const copy_settings *co;
  int is_argument;
  int *nested_in_self;
  struct stat source_status;
  // As last read: for an existing destination by copy_one_entry, for a
  // directory made here by the creation step.
  struct stat dest_status;
  // Links and copies of links skip the attribute step.
  bool keep_attributes;
  // A failure that does not stop the entry but makes its result 1.
  bool delayed_failure;
  // A new directory that had to be opened up for its owner while filled.
  bool restore_permissions;
  mode_t restore_mode;

  // Replacing by rename (copy_settings::replace_by_rename): the file is
  // made under a temporary name, and the old destination is renamed to
  // pending_backup, or replaced, only when the new one takes its name.
  bool replacing;
  bool dest_existed;  // the destination name held something when examined
  owned_text pending_backup;
  bool backup_numbered;  // pending_backup is a numbered name
  // While the attribute step works on a file being made under another
  // name: that name and a descriptor open on the file (else null and -1).
  // Messages always name to_name.
  const char *work_name;
  int work_fd;
};
