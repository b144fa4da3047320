// Running the system's "strip" on a file being installed.
#pragma once

// Runs "strip --remove-section=.comment --remove-section=.note NAME",
// found through PATH, and waits for it.  0 when it succeeded; 1 after
// "fork system call failed" or "strip failed" was reported.  Either
// failure must end the run: the caller first removes what it was making.
int run_strip(const char *name);
