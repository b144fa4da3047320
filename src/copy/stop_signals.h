// The signals that stop a run from outside — SIGHUP (the terminal is
// gone), SIGINT, SIGQUIT, SIGPIPE and SIGTERM — must not leave behind what
// a replacement has made beside its destination.  Their handler removes
// the one temporary file or directory the run has in hand, with
// async-signal-safe calls only, through the destination directory's
// descriptor and a name set down here beforehand, and then ends the run by
// the same signal, so that its caller sees how it ended.
//
// The handler acts on a record that changes only inside a
// stop_signals_deferred scope, together with what it describes: a stop
// signal that comes meanwhile is noted and acted on when the scope ends.
// So the handler finds either nothing or a file or directory of the run's
// own that has not taken the destination's name; never a move half done,
// and never a name that is about to become another file's.  A signal
// ignored when the program started stays ignored.  SIGKILL cannot be
// caught: a run killed by it still leaves its temporary file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "copy/temporary_names.h"

// Installs the handler, once per run, for each stop signal that is not
// ignored when this is first called.  Called before the first temporary
// name is made, so that a run that never makes one never pays for it.
void catch_stop_signals();

// What a stop signal removes from now on: the file under `name` in the
// directory open as `directory_fd` (AT_FDCWD: the working directory),
// provided the name still holds the file of `identity` (when known).
void stop_removes_file(int directory_fd, const temporary_name &name, const struct stat *identity);

// The directory under `name`, provided it is still the one of `identity`,
// with what a program left in it, after that program (when one is
// running, see fork_program) has been killed and waited for.
void stop_removes_directory(int directory_fd, const temporary_name &name,
                            const struct stat &identity);

// Nothing.
void stop_removes_nothing();

// fork() for a program that works on the directory a stop signal removes:
// the parent learns the child's process id before any stop signal can be
// handled, so that the handler can end the child first; the child never
// runs the removal, and gets the signal mask the program started with
// (exec then gives it the default action for every signal caught here,
// and keeps those the caller ignored).
pid_t fork_program();

// While one of these lives, a stop signal only is noted; when the last
// one ends, a signal noted meanwhile is handled.  Changes of what is to be
// removed are made inside one, together with the calls that change what
// is on disk, so that the handler never sees one without the other.  The
// calls inside are such as end by themselves: file-system calls, at most
// a message.
class stop_signals_deferred {
 public:
  stop_signals_deferred();
  ~stop_signals_deferred();
  stop_signals_deferred(const stop_signals_deferred &) = delete;
  stop_signals_deferred &operator=(const stop_signals_deferred &) = delete;
};
