// The copy settings install uses for every file: follow links among the
// sources, read any non-directory into a regular file, remove an existing
// non-directory destination first, give the copy 0600 until install sets
// its final owner, group and mode.
#pragma once

struct copy_settings;

void set_install_defaults(copy_settings *settings);
