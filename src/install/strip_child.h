// Running strip on a file install has just made: "PROGRAM
// --remove-section=.comment --remove-section=.note NAME", in a child process
// waited for.  PROGRAM is the system's strip, or the program the user named
// for it; a name without a slash is found through PATH.
#pragma once

// Strips the file `name` in the directory open as `directory_fd`, a
// directory of the process's own that nobody else can enter, so that no
// other user can put another file in the new one's place while strip
// works.  strip is given a name that leads there through the descriptor
// (/proc/self/fd/N/NAME; where /proc is missing, strip runs in that
// directory on ./NAME).  `program` is the one to run instead of strip, or
// null.  Returns only when it succeeded: "fork system call failed" or
// "strip failed" ends the run.
void run_strip(int directory_fd, const char *name, const char *program);
