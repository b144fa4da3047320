// Whether two file statuses are of one file: the same inode on the same
// device.  An inode number alone is shared by files of other file systems.
#pragma once

#include <sys/stat.h>

inline bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
