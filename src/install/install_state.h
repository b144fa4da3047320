// The option state of install: set while the command line is read, before
// any file is touched, and read by every later step of the run.
#pragma once

#include <sys/types.h>

struct mode_step;

extern bool create_directories;  // -d: the operands are directories to create
extern bool strip_after_copy;    // -s
extern bool make_leading_dirs;   // -D
extern bool backups_requested;   // -b, --backup, -V, -S
// The argument words themselves (never copies), or null when not given.
extern const char *backup_control_word;
extern const char *suffix_text;
extern const char *mode_text;
extern const char *owner_text;
extern const char *group_text;

// Permission bits every installed file or created directory gets; 0755
// unless -m says otherwise.  Computed once, after the options are read.
extern mode_t install_mode;
// The compiled -m MODE, kept for the life of the process (null without -m).
// A variable of the program rather than of the function that compiles it:
// an optimiser drops stores to a function's static that nothing reads, and
// the list would then be lost instead of kept.
extern mode_step *compiled_mode;
// Owner and group to give; -1 leaves that id unchanged.
extern uid_t target_owner;
extern gid_t target_group;
