// Emptying a directory of the run's own, at any depth: what a program
// given a file there may have left.  Only system calls on descriptors and
// names relative to them, no allocation and no C library state: the same
// code serves a run ending normally, one ending for want of memory, and
// the handler of a stop signal (stop_signals.h).
#pragma once

#include <cerrno>

// Whether `failure`, from removing a directory, says that it holds
// something (ENOTEMPTY; EEXIST on some file systems).
inline bool holds_something(int failure) {
  return failure == ENOTEMPTY || failure == EEXIST;
}

// Removes everything in the directory open as `fd`, though never through
// a link or on another file system: 0, or -1 with errno.
int empty_directory(int fd);
