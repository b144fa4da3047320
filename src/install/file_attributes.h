// Giving an installed file its final owner, group and mode, and its
// source's time stamps.  Results are 0, or 1 after the failure was reported.
#pragma once

// Owner and group (target_owner, target_group; -1 leaves an id unchanged),
// then install_mode; following symbolic links.  A failed ownership change
// is an error for every user and leaves the mode as copied.
int apply_owner_and_mode(const char *name);

// Gives dest the access and modification times of source.
int copy_time_stamps(const char *source, const char *dest);
