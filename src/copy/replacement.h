// Replacing a destination by a new file made beside it, in two phases, as
// a lock file is: prepare, then commit or discard.
//
// prepare_replacement examines the source and the destination and refuses
// what the engine refuses (the same file, a directory, a file this run has
// just made); then it makes the new file in the destination's directory:
// with no name at all for a destination that does not exist, else under a
// temporary name of its own, or inside a directory of its own when another
// program is to be given it by name.  The file gets its data and the
// engine's attributes there, and is handed to the caller as a
// pending_replacement, open, while the destination and its backups are
// still untouched.  The caller finishes it through its descriptor (owner,
// mode, times: whatever it must have), then commits it: the old
// destination goes to its backup name and the new file takes the
// destination's name, in one step that readers never see half done (but
// on a file system that can neither exchange names nor make links).  A
// pending replacement that is neither committed nor discarded is discarded
// when it goes out of scope, and the one in hand when the program ends
// (a fatal error, exhausted memory) is discarded at exit, or when a signal
// stops it (stop_signals.h) by the signal's handler, so no path leaves
// anything behind.  Replacing needs room for the old and the new file at
// once.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "copy/destination_directory.h"
#include "copy/temporary_names.h"
#include "copy/unchanged_destination.h"
#include "support/owned_text.h"

struct copy_settings;
struct entry_state;

// What the caller of prepare_replacement asks beyond the settings.
struct replacement_request {
  // The destination's directory, already open (with O_PATH at least) and
  // kept open by the caller, for many files installed into one directory;
  // -1: opened for this file.
  int directory_fd = -1;
  // The file will be handed to another program by name: it is made inside
  // a directory of its own that no other user can enter or change.
  bool for_a_program = false;
  // -C: leave alone a destination that already is, without anything being
  // written, a regular file with these attributes and the bytes the file
  // would have: the source's, compared before the copy; or, for a file
  // made for a program, those the program left, compared at commit().
  const finished_file *unchanged_if = nullptr;
};

class pending_replacement {
 public:
  pending_replacement() = default;
  ~pending_replacement();
  pending_replacement(const pending_replacement &) = delete;
  pending_replacement &operator=(const pending_replacement &) = delete;

  // A file has been made and awaits commit() or discard().
  bool in_hand() const { return held_; }
  // Open on the file (not while a program has it: between
  // prepare_replacement and take_back() for a file made for a program).
  int fd() const { return fd_; }
  // Its status as last read (at creation, or by take_back()).
  const struct stat &status() const { return status_; }
  // The name it is made for; messages name it.
  const char *dest_name() const { return to_name_; }
  // The source as examined before the copy read it.
  const struct stat &source_status() const { return source_status_; }

  // Made for a program: the directory the file is in (its own, entered by
  // nobody else) and its name there.
  int program_directory_fd() const { return private_fd_; }
  const char *program_name() const { return private_name_.get(); }
  // After such a program has rewritten the file, takes a descriptor on
  // what the name holds now in place of the old one, after checking that
  // it is a regular file of the process's own with no other name, since
  // that is what will be given an owner and a mode and put in place: 0,
  // or -1 with errno (ELOOP a link, EINVAL not a regular file, EPERM
  // another user's file or one with other names).
  int take_back();

  // The old destination to its backup (when one was asked for), the new
  // file to the destination's name, then the announcement and the note in
  // the table of destinations made.  With `flush` (-F) the file's data and
  // attributes reach the disk before it takes the destination's name, and
  // its directory after.  A file made for a program whose destination
  // already is it (unchanged_if) is discarded instead, with the
  // destination left alone.  0, or 1 after a reported failure, with the
  // destination and its backups as they were (but where it says
  // otherwise).  Either way the replacement is no longer in hand.
  int commit(bool flush);
  // Removes the file and whatever was made for it.
  void discard();

 private:
  friend int make_replacement(entry_state &state);
  int make(entry_state &state, int source_fd, const struct stat &opened_source);
  int create(const entry_state &state);
  int create_private(int directory);
  void guard_leftovers(bool status_known);
  int give_temporary_name(int fd);
  int name_for_attributes(char (&path)[PATH_MAX]);
  int put_in_place();
  int link_new_file();
  bool destination_unchanged() const;
  int flush_directory();
  void report_leftover(const char *name) const;
  int remove_private_directory();
  int remove_leftovers();
  void forget();

  const copy_settings *co_ = nullptr;
  const char *from_name_ = nullptr;
  const char *to_name_ = nullptr;
  const char *last_ = nullptr;  // to_name_'s last component
  bool is_argument_ = false;
  bool dest_existed_ = false;
  bool flush_ = false;
  // -C, for a file made for a program: compared at commit.
  const finished_file *compare_at_commit_ = nullptr;
  destination_directory directory_;
  struct stat source_status_ {};

  bool held_ = false;  // made, and neither committed nor discarded
  int fd_ = -1;
  struct stat status_ {};
  // Where the file is: without a name (named_ false), under temp_name_ in
  // the destination's directory, or as private_name_ in the directory of
  // its own open as private_fd_ (named private_directory_ beside the
  // destination).
  bool named_ = false;
  temporary_name temp_name_{};
  int private_fd_ = -1;
  temporary_name private_directory_{};
  struct stat private_status_ {};
  owned_text private_name_;
  // It has taken the destination's name; and, after a backup that could
  // not be undone, what is left where it was is the old file, which stays,
  // or the old file is left under another name, already reported.
  bool placed_ = false;
  bool leave_leftovers_ = false;
  bool backup_left_ = false;

  // The backup the old destination is to get, or null; and whether it got
  // it.
  owned_text backup_;
  bool backup_numbered_ = false;
  bool backup_made_ = false;
};

// The engine up to the moment of putting the new file in place: everything
// copy() does for one source, but that a regular copy is left in `file`
// instead of taking the destination's name.  `examined`: the source's
// status as the caller has just read it with the settings' status reader,
// or null.  0 (with file->in_hand() false when nothing is to be put in
// place: the engine had nothing to do, or the destination is left as it
// is), or 1 after a reported failure.
int prepare_replacement(const char *from_name, const struct stat *examined, const char *to_name,
                        const copy_settings *co, const replacement_request &request,
                        pending_replacement *file);

// For the engine's steps.  The destination's directory of an entry
// replaced by rename, opened (or borrowed from the request) when first
// needed: 0, or -1 with errno.
int reach_destination_directory(entry_state &state);

// The creation step of an entry replaced by rename: copies the data into
// a new file beside the destination and keeps its attributes; then hands
// it to the caller of prepare_replacement, or puts it in place at once.
// A destination the caller asked to leave alone when unchanged, that is,
// is left alone.  0, or 1 after a reported failure and the entry's
// failure ending.
int make_replacement(entry_state &state);
