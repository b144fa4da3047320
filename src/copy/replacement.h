// A file that replaces a destination, made beside it and then committed or
// discarded, as a lock file is.
//
// The calling sequence:
//
//   pending_replacement file;
//   if (prepare_replacement(source, examined, dest, settings, request, &file) != 0)
//     return 1;                          // reported; nothing is left of it
//   if (!file.in_hand()) return 0;       // nothing to do, or -C left it alone
//   // (request.for_a_program: the program rewrites program_name() in
//   // program_directory_fd(); then file.take_back())
//   fchown(file.fd(), ...), fchmod(file.fd(), ...), futimens(file.fd(), ...);
//   return file.commit(flush);
//
// Every early return discards the file, in the destructor.  The states,
// and the calls that move between them:
//
//          prepare_replacement            commit
//   empty -----------------------> open ------------> placed ------> empty
//     |                             ^          the new file has the
//     | prepare_replacement         |          destination's name; what
//     | (for a program)             |          is left beside it goes
//     +---------------------> lent -+
//                               take_back
//
//   discard() and the destructor take any state back to empty, removing
//   everything made for the file; so does the end of the program (a fatal
//   error, exhausted memory), and a stop signal (stop_signals.h).
//
// prepare_replacement examines the source and the destination and refuses
// what the engine refuses (the same file, a directory, a file this run has
// just made); then it makes the new file in the destination's directory:
// with no name at all for a destination that does not exist, else under a
// temporary name of its own, or inside a directory of its own when another
// program is to be given it by name.  The file gets its data and the
// engine's attributes there (not the source's times, which the caller sets
// last), while the destination and its backups are still untouched.
// commit() then moves the old destination to its backup name and gives the
// new file the destination's name, in one step that readers never see
// half done (but on a file system that can neither exchange names nor make
// links).  Replacing needs room for the old and the new file at once.
// With backups, a name found free is taken only while it is still free:
// what another process has put there meanwhile is backed up as a
// destination found there would have been.
//
// Calling commit() or take_back() in another state than the one drawn is a
// programming error, which stops the program.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "copy/destination_directory.h"
#include "copy/temporary_names.h"
#include "copy/unchanged_destination.h"
#include "support/owned_text.h"

struct copy_settings;
enum class replace_outcome;

// What the caller of prepare_replacement asks beyond the settings.
struct replacement_request {
  // The destination's directory, already open (with O_PATH at least) and
  // kept open by the caller, for many files installed into one directory;
  // -1: opened for this file.
  int directory_fd = -1;
  // What is learnt about that directory, kept by the caller with it for
  // the next file; null: learnt for this file alone.
  directory_facts *facts = nullptr;
  // The file will be handed to another program by name: it is made inside
  // a directory of its own that no other user can enter or change.
  bool for_a_program = false;
  // -C: leave alone a destination that already is, without anything being
  // written, a regular file with these attributes and the bytes the file
  // would have: the source's, compared before the copy; or, for a file
  // made for a program, those the program left, compared at commit().
  // The record must outlive the commit.
  const finished_file *unchanged_if = nullptr;
};

class pending_replacement {
 public:
  pending_replacement() = default;
  ~pending_replacement();
  pending_replacement(const pending_replacement &) = delete;
  pending_replacement &operator=(const pending_replacement &) = delete;

  // Not empty: a file has been made and awaits commit() or discard().
  bool in_hand() const { return state_ != state::empty; }
  // Open: the file's descriptor.
  int fd() const { return fd_; }
  // The name it is made for; messages name it.
  const char *dest_name() const { return to_name_; }
  // The source as examined before the copy read it.
  const struct stat &source_status() const { return source_status_; }

  // Lent: the directory the file is in (its own, entered by nobody else)
  // and its name there.
  int program_directory_fd() const { return own_fd_; }
  const char *program_name() const { return file_name_.get(); }
  // Lent, after the program has rewritten the file: takes a descriptor on
  // what the name holds now, after checking that it is a regular file of
  // the process's own with no other name, since that is what will be given
  // an owner and a mode and put in place.  0, open now; or -1 with errno,
  // still lent (ELOOP a link, EINVAL not a regular file, EPERM another
  // user's file or one with other names).
  int take_back();

  // Open: the old destination to its backup (when one was asked for), the
  // new file to the destination's name, then the announcement and the
  // note in the table of destinations made.  With `flush` (-F) the file's
  // data and attributes reach the disk before it takes the destination's
  // name, and its directory after.  A file made for a program whose
  // destination already is it (request.unchanged_if) is discarded instead,
  // with the destination left alone.  0, or 1 after a reported failure,
  // with the destination and its backups as they were (but where it says
  // otherwise).  Empty either way.
  int commit(bool flush);
  // Any state: removes the file and whatever was made for it, reporting
  // what cannot be removed.  Empty.
  void discard();

 private:
  // The engine makes the file through its own side (replacement_maker.h).
  friend class replacement_maker;

  enum class state { empty, open, lent, placed };
  // Where the file is until it takes the destination's name.
  enum class place { unnamed, temporary_name, own_directory };

  int create_file();
  int create_in_own_directory();
  void guard_leftovers(bool status_known);
  int give_temporary_name(int fd);
  bool destination_unchanged(struct stat *dest) const;
  int link_new_file();
  int back_up_what_took_the_name();
  replace_outcome put_in_place(bool flush);
  int flush_directory();
  void report_leftover(const char *name) const;
  int remove_own_directory();
  int remove_leftovers(bool keep_displaced);
  void forget();

  // What the file is made for, as the engine settled it.
  const copy_settings *co_ = nullptr;
  const char *from_name_ = nullptr;
  const char *to_name_ = nullptr;
  const char *last_ = nullptr;  // to_name_'s last component
  bool is_argument_ = false;
  bool dest_existed_ = false;  // the destination's name held something
  struct stat source_status_ {};
  // -C, for a file made for a program: compared at commit.
  const finished_file *compare_at_commit_ = nullptr;
  destination_directory directory_;
  // What the caller keeps learnt about it, or null: learnt for this file.
  directory_facts *facts_ = nullptr;
  // The backup the old destination is to get, or null; and whether it got
  // it.
  owned_text backup_;
  bool backup_numbered_ = false;
  bool backup_made_ = false;

  state state_ = state::empty;
  place place_ = place::unnamed;
  // Open on the file (-1 when not open) and its status as last read: at
  // creation, or by take_back().
  int fd_ = -1;
  struct stat status_ {};
  // temporary_name: its name in the destination's directory.
  temporary_name temp_name_{};
  // own_directory: that directory, named own_name_ beside the destination
  // and open as own_fd_ (else -1), and the file's name in it.
  temporary_name own_name_{};
  int own_fd_ = -1;
  struct stat own_status_ {};
  owned_text file_name_;
};

// The engine up to the moment of putting the new file in place: everything
// copy() does for one source, but that a regular copy is left in `file`
// instead of taking the destination's name.  `examined`: the source's
// status as the caller has just read it with the settings' status reader,
// or null.  0, with the file open or lent (or empty when nothing is to be
// put in place: the engine had nothing to do, or the destination is left
// as it is), or 1 after a reported failure, with the file empty.
int prepare_replacement(const char *from_name, const struct stat *examined, const char *to_name,
                        const copy_settings *co, const replacement_request &request,
                        pending_replacement *file);
