// Giving a new destination the source's times, owner, extended attributes
// and permissions as the settings ask, and setting a file's times.
#pragma once

#include <time.h>

#include "copy/copy_entry.h"

// The attribute step of an entry: its times, owner, extended attributes
// and permissions as the settings ask, in this order; the times are left
// to the caller of prepare_replacement (state.times_by_caller), which sets
// them after its own changes.  0, or 1 when a failure that counts has been
// reported.
int keep_attributes_of(entry_state &state);

// Whether a failed change of owner (its errno given) goes unreported: an
// ordinary user cannot give files away, and that is not worth a word.
bool ownership_failure_is_quiet(const copy_settings *co, int errnum);

// Setting a file's access and modification times (microsecond resolution,
// following symbolic links): times[0] access, times[1] modification.  0,
// or -1 with errno.
int set_file_times(const char *name, const struct timespec times[2]);
// The same through an open descriptor, with the same resolution.
int set_file_times_of(int fd, const struct timespec times[2]);
// A time stamp as those set it: its nanoseconds cut to whole microseconds.
inline struct timespec to_microseconds(struct timespec time) {
  time.tv_nsec = time.tv_nsec / 1000 * 1000;
  return time;
}
