/*
 * Cuts nanoseconds down to whole microseconds on both paths, so a file gets the same times by name
 * or by descriptor.
 */
#include "copy/file_times.h"

#include <sys/stat.h>
#include <sys/time.h>

int set_file_times(const char *name, const struct timespec times[2]) {
  struct timeval micro[2];
  for (int i = 0; i < 2; ++i) {
    micro[i].tv_sec = times[i].tv_sec;
    // Toward zero, as the division does.
    micro[i].tv_usec = times[i].tv_nsec / 1000;
  }
  return utimes(name, micro);
}

int set_file_times_of(int fd, const struct timespec times[2]) {
  struct timespec micro[2];
  for (int i = 0; i < 2; ++i) {
    micro[i].tv_sec = times[i].tv_sec;
    // Integer division drops the last three digits: 1999 becomes 1000.
    micro[i].tv_nsec = times[i].tv_nsec / 1000 * 1000;
  }
  return futimens(fd, micro);
}
