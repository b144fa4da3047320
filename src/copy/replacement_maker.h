// The copy engine's side of a pending_replacement (replacement.h): how the
// creation step of an entry replaced by rename makes the file beside the
// destination, from values the engine has settled, and hands it over.
// Only the engine includes this header.
//
//   replacement_maker maker(file);
//   maker.create(target, directory, backup)    empty -> open
//   copy the data into file.fd(), keep the attributes (by name through
//   maker.name_for_attributes when the settings ask)
//   maker.lend_to_program()                    open -> lent, for a program
//
// then the caller of prepare_replacement has it; copy() commits it at once.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include "copy/destination_directory.h"
#include "copy/replacement.h"
#include "copy/unchanged_destination.h"
#include "support/owned_text.h"

struct copy_settings;

// What the file is made for.
struct replacement_target {
  const copy_settings *co;
  const char *from_name;
  const char *to_name;
  const char *last_name;      // to_name's last component
  bool is_argument;           // a top-level source, noted when it is put in place
  bool dest_existed;          // the destination's name held something when examined
  const struct stat &source_status;  // as examined
  // Made inside a directory of its own, and lent to a program.
  bool for_a_program;
  // -C, compared at commit (for a file made for a program), or null.
  const finished_file *compare_at_commit;
  // What the caller keeps learnt about the destination's directory, or
  // null.
  directory_facts *facts;
};

class replacement_maker {
 public:
  explicit replacement_maker(pending_replacement &file) : file_(file) {}

  // Empty -> open: makes the file, mode 0600 and empty, in `directory`
  // (open, and taken over by the file) for `target`: without a name for a
  // destination that does not exist, where the file system allows that,
  // else under a temporary name, or inside a directory of its own for a
  // program.  `backup`: the name the old destination is to get, or null.
  // 0, or 1 after a reported failure, with what was made left to
  // discard().
  int create(const replacement_target &target, destination_directory &directory, owned_text backup,
             bool backup_numbered);
  // Open: its status as created.
  const struct stat &status() const { return file_.status_; }
  // Open: the path of the file beside the destination, for the calls that
  // work by name (lists of permissions, extended attributes); a file
  // without a name gets its temporary name first.  0, or -1 with errno.
  int name_for_attributes(char (&path)[PATH_MAX]);
  // Open -> lent, for a program: the descriptor the data went through is
  // closed, since what was written must have reached the file before the
  // program rewrites it, and a file system may report a lost write only
  // then.  0, or 1 after a reported failure.
  int lend_to_program();

 private:
  pending_replacement &file_;
};

// The file for `to_name` cannot be made for `failure`: "cannot create
// regular file %s", but where the reason would also have kept the old
// destination from being removed (or backed up, `backing_up`), that, as it
// would be reported without the new file made first.
void report_unmakeable(const char *to_name, bool dest_existed, bool backing_up, int failure);
