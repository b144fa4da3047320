// Creating every missing directory of a path with given modes, owner and
// group, and the directory tests the install command uses.
#pragma once

#include <sys/types.h>

// The status of name, following links, says directory.  Failures: false.
bool is_directory(const char *name);

// mkdir(name, mode), accepting an existing directory.  Reports failures
// naming display_name.  *created_out (when given): whether mkdir succeeded.
int ensure_directory(const char *name, const char *display_name, mode_t mode, bool *created_out);

// 0 on success, 1 when anything failed (reported).  mode is for the last
// directory (made under the caller's umask), intermediate_mode for those
// made before it; owner/group of -1 are left unchanged; report is a
// translated text with one "%s", or null.  An existing directory only gets
// mode, owner and group.  Works from inside each directory in turn, so a
// path of any length works; returns with the working directory and umask it
// was called with (unless the return itself fails, which is reported).
// flush: each directory made, and its parent, are flushed to the disk
// ("cannot synchronize %s" when that fails).
int create_directory_path(const char *path, mode_t mode, mode_t intermediate_mode, uid_t owner,
                          gid_t group, const char *report, bool flush = false);
