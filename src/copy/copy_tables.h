// The engine's memory of files by identity (device, inode): destinations
// this run created, top-level sources it handled, and where each copied
// source went.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct chained_table;
struct copy_settings;

void open_dest_table(copy_settings *settings);
void open_source_table(copy_settings *settings);
void open_copy_table();
void close_copy_table();

bool entry_already_seen(const chained_table *table, const char *name, const struct stat *status);
// status may be null: the name's own lstat is used.
void note_entry(chained_table *table, const char *name, const struct stat *status);

// Null when (inode, device) was new (and is now recorded under dest_name);
// else the destination name it was copied to before (owned by the table).
const char *remember_copy(const char *dest_name, ino_t inode, dev_t device);
int remember_new_directory(const char *name);
void forget_copy(ino_t inode, dev_t device);
