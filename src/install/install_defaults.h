// The copy settings install uses for every file: follow links among the
// sources, read any non-directory into a regular file, make the copy under
// a temporary name (mode 0600) with its final owner, group, mode and times,
// and only then rename it over the destination.
#pragma once

struct copy_settings;

void set_install_defaults(copy_settings *settings);
