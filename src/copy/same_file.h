// Deciding, before an existing destination is written over, whether source
// and destination are (or lead to) one file in a way the operation would
// destroy.  Reads statuses and compares names; prints nothing.
#pragma once

#include <sys/stat.h>

struct copy_settings;

// false: refuse, the two are the same file.  *already_done: nothing is left
// to do for the entry.  *remove_source_name (only with *already_done): the
// move reduces to removing the source name.  Both are cleared on entry.
// The statuses are those read with the settings' status_reader.
bool check_same_file(const char *source_name, const struct stat *source_status,
                     const char *dest_name, const struct stat *dest_status, const copy_settings *co,
                     bool *already_done, bool *remove_source_name);
