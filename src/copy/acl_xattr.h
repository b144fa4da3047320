// Carrying access control lists, permission bits and selected extended
// attributes over to a copy.  Each reports its own failures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct copy_settings;

// 0, or -1 after a reported failure.  mode is the source's mode word.
// Messages name `shown` (by default the destination itself): a file made
// under a temporary name is reported under the name it is made for.
int copy_permissions_and_acl(const char *source, const char *destination, mode_t mode,
                             const char *shown = nullptr);
int set_acl_from_mode(const char *name, mode_t mode, const char *shown = nullptr);

// 0 when nothing was to be copied or the copy succeeded, else non-zero.
// Ends the program with status 1 when the settings' pattern is invalid.
int copy_extended_attributes(const char *source, const char *destination, const copy_settings *co,
                             const char *shown = nullptr);

// 1 extended ACL, 0 not (also for links and unsupported file systems),
// -1 on other failures.
int has_extended_acl(const char *name, const struct stat *status);
