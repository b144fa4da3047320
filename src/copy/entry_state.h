// What copy_one_entry knows about the entry in hand once it has decided to
// make the destination; creating it by type and keeping its attributes both
// read and update it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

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
};
