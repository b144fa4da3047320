// Copying, moving or linking one source name to one destination name: the
// per-entry procedure that copy() starts and directory copies re-enter.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct copy_settings;

// One source directory being copied; the chain of them, innermost first,
// guards the recursion against directory cycles.
struct ancestor_entry {
  const ancestor_entry *parent;
  std::uint64_t inode;
  std::uint64_t device;
};

// 0 success, 1 failure (already reported).  parent_device is the device of
// the directory the source was found in, 0 for a top-level source.
// examined: the source's status as the caller has just read it with the
// settings' status reader, or null to read it here.
int copy_one_entry(const char *from_name, const char *to_name, int dest_is_new,
                   std::uint64_t parent_device, const ancestor_entry *ancestors,
                   const copy_settings *co, int is_argument, int *nested_in_self, int *rename_done,
                   const struct stat *examined = nullptr);

// Renames a backup made by this entry back to to_name after the entry
// failed, reporting either outcome as the settings ask.
void put_backup_back(const char *backup, const char *to_name, const copy_settings *co);

// The announcement of a non-directory copied: "FROM -> TO", then
// " (backup: NAME)" when backup is not null.
void announce_copy(const char *from_name, const char *to_name, const char *backup);
