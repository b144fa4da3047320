// Carrying access control lists, permission bits and selected extended
// attributes over to a copy.  Each reports its own failures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct copy_settings;
struct error_context;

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

// The filter and the message callbacks handed to the attribute library.
// The filter copies a name the library's own check lets through and the
// latest compiled pattern finds somewhere in it.
int xattr_name_selected(const char *name, error_context *context);
void report_xattr_error(error_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
const char *quote_for_xattr(error_context *context, const char *name);
void release_xattr_quote(error_context *context, const char *text);
extern const error_context xattr_reporting;
