// The engine's memory of files by identity (device, inode): destinations
// this run created, top-level sources it handled, and where each copied
// source went.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

struct chained_table;
struct copy_settings;

// Entry of dest_table and source_table.
struct named_inode {
  char *name;  // owned by the entry
  std::uint64_t inode;
  std::uint64_t device;
};

// Entry of copy_table.
struct copied_inode {
  std::uint64_t inode;
  std::uint64_t device;
  char *dest_name;  // owned by the entry
};

// Where each copied source went; null until open_copy_table.
extern chained_table *copy_table;

void open_dest_table(copy_settings *settings);
void open_source_table(copy_settings *settings);
void open_copy_table();
void close_copy_table();

// Absent tables find nothing and record nothing.
bool entry_already_seen(const chained_table *table, const char *name, const struct stat *status);
// status may be null: the name's own lstat is used.
void note_entry(chained_table *table, const char *name, const struct stat *status);

// Null when (inode, device) was new (and is now recorded under dest_name);
// else the destination name it was copied to before (owned by the table).
const char *remember_copy(const char *dest_name, ino_t inode, dev_t device);
// 0, or 1 after reporting that the new directory cannot be examined.
int remember_new_directory(const char *name);
void forget_copy(ino_t inode, dev_t device);
