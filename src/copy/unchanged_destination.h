// Whether a destination already is the file a copy would make, so that it
// can be left alone: nothing written, nothing renamed, its times and its
// inode kept.  Only a regular file (never a link, a FIFO or a device) is
// ever compared, attributes and size first so that most differences cost
// no reading, and the reading stops at the first byte that differs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// The attributes the destination must have.
struct wanted_attributes {
  mode_t mode;  // permission bits
  uid_t owner;
  gid_t group;
  bool compare_times;
  struct timespec modified;  // compared when compare_times
};

// Whether the name `name` in `directory_fd` is the regular file examined
// as `examined` (the same inode, not a link), with `wanted`'s attributes,
// the size of `data_status` and the same bytes as the open file `data_fd`,
// read from its start without moving its offset.  Any failure to read
// either file answers false.
bool destination_is_unchanged(int directory_fd, const char *name, const struct stat &examined,
                              const wanted_attributes &wanted, int data_fd,
                              const struct stat &data_status);
