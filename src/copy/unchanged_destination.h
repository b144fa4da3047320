// -C: whether a destination already is the file a copy would make, so that
// it can be left alone: nothing written, nothing renamed, its times and its
// inode kept.  One record says what the file is to be, and one check
// compares a destination with it, before the copy from the source or,
// where a program is to rewrite the copy, at its commit from the file the
// program left.  Only a regular file (never a link, a FIFO or a device) is
// ever compared, attributes and size first so that most differences cost
// no reading, and the reading stops at the first byte that differs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// What the file will be once finished: what the destination must already
// be.
struct finished_file {
  mode_t mode;  // permission bits
  uid_t owner;  // -1: the process's effective user, as a new file gets
  gid_t group;  // -1: what a new file gets in the destination's directory
  // It gets the source's modification time (to the microsecond, as the
  // engine sets times), which the destination must have too.
  bool source_times;
};

// Whether the name `name` in `directory_fd` is the regular file examined
// as `examined` (the same inode, not a link) with `finished`'s attributes
// (and with finished.source_times the modification time `modified`), and
// with the size and the bytes of the regular file `data_fd` of status
// `data_status`, read from its start without moving its offset.  Any
// failure to read either file answers false.
bool destination_is_unchanged(int directory_fd, const char *name, const struct stat &examined,
                              const finished_file &finished, const struct timespec &modified,
                              int data_fd, const struct stat &data_status);
