// Setting a file's access and modification times (microsecond resolution,
// following symbolic links), by name or through a descriptor.
#pragma once

#include <time.h>

// times[0] access, times[1] modification.  0, or -1 with errno.
int set_file_times(const char *name, const struct timespec times[2]);
// The same through an open descriptor, with the same resolution.
int set_file_times_of(int fd, const struct timespec times[2]);
