// Giving a file being installed its final owner, group and mode, and its
// source's time stamps, through a descriptor open on it, so that no other
// file can take its place between the steps.  Results are 0, or 1 after
// the failure was reported under the destination's name.
#pragma once

#include <sys/stat.h>

// Owner and group (target_owner, target_group; -1 leaves an id unchanged),
// then install_mode.  A failed ownership change is an error for every user
// and leaves the mode as copied.
int apply_owner_and_mode(int fd, const char *dest);

// Gives the file the access and modification times of the source as it
// was examined before the copy: reading it changes its access time.
int copy_time_stamps(int fd, const struct stat &source_status, const char *dest);
