// Running the system's "strip" on an installed file.
#pragma once

// Runs "strip --remove-section=.comment --remove-section=.note NAME",
// found through PATH, and waits for it.  Returns only when it succeeded;
// every failure ends the program with status 1.
void run_strip(const char *name);
