#include "copy/copy_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "copy/backup_moves.h"
#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "copy/create_by_type.h"
#include "copy/overwrite_question.h"
#include "copy/replacement.h"
#include "copy/same_file.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"
#include "support/same_inode.h"

namespace {

bool later(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool writable(const char *name) {
  return euidaccess(name, W_OK) == 0;
}

bool user_says_yes(const char *to_name, const struct stat &dest_status) {
  ask_overwrite(to_name, &dest_status);
  return read_yes_answer();
}

void set_flag(int *flag) {
  if (flag != nullptr) *flag = 1;
}

// Whether moving the destination to `backup` would take the source's data
// with it.  When the copy is made first and the backup only when it takes
// its place, that is so only when the backup name is the source's own name
// or the one name its file has: a second hard link of the source is
// backed up like any file.  When the backup comes first, the copy would
// then read whatever `backup` named: any name of the source's file is
// refused.  The backup name is looked up in `site`.
bool backup_would_destroy_source(const char *backup, const backup_site &site, const char *from_name,
                                 const struct stat &source_status, bool copied_first) {
  if (std::strcmp(backup, from_name) == 0) return true;
  struct stat there;
  if (fstatat(site.directory_fd, site.relative(backup), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(there, source_status))
    return false;
  if (!copied_first || there.st_nlink <= 1) return true;
  return names_same_entry(backup, from_name);
}

// Whether the entry's destination is made by replacing it by rename: a
// copy of data into a regular file, with the settings asking for it.
bool replaced_by_rename(const copy_settings *co, const struct stat &source) {
  return co->replace_by_rename && !co->move_instead && !co->symlink_instead &&
         !co->hard_link_instead &&
         (S_ISREG(source.st_mode) ||
          (co->special_as_regular && !S_ISDIR(source.st_mode) && !S_ISLNK(source.st_mode)));
}

// Whether an existing destination that is not a directory is removed
// before the copy is made, rather than written over.
bool removed_first(const entry_state &state) {
  const copy_settings *co = state.co;
  return co->remove_dest_first ||
         (co->status_reader == status_nofollow && !S_ISREG(state.source_status.st_mode));
}

// Examining the source: its status, and the refusal of a directory that
// is not to be descended into.
int examine_source(entry_state &state, const struct stat *examined) {
  if (examined != nullptr) {
    state.source_status = *examined;
  } else if (state.co->status_reader(state.from_name, &state.source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(state.from_name));
    return 1;
  }
  if (S_ISDIR(state.source_status.st_mode) && !state.co->descend_into_dirs) {
    error(0, 0, _("omitting directory %s"), quote_arg(state.from_name));
    return 1;
  }
  return 0;
}

// A source given twice: whether a top-level source was given before
// (which is only worth a warning), else it is noted as given.
bool given_before(entry_state &state) {
  const copy_settings *co = state.co;
  const struct stat &source = state.source_status;
  if (!S_ISDIR(source.st_mode) && co->backup_type == backup_type::none &&
      entry_already_seen(co->source_table, state.from_name, &source)) {
    error(0, 0, _("warning: source file %s specified more than once"), quote_arg(state.from_name));
    return true;
  }
  note_entry(co->source_table, state.from_name, &source);
  return false;
}

// The destination's status when it is replaced by rename: what matters is
// what the name itself holds.  A symbolic link is judged by the file it
// leads to, as the status reader would; one that leads nowhere is itself
// the thing replaced.  0 with *status (and *dangling for such a link), or
// -1 with errno (ENOENT: the name is free).
int examine_replaced_destination(entry_state &state, struct stat *status, bool *dangling) {
  *dangling = false;
  if (reach_destination_directory(state) != 0) return -1;
  const int directory = state.directory.fd();
  if (fstatat(directory, state.last_name, status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISLNK(status->st_mode)) return 0;
  state.dest_is_link = true;
  if (state.co->status_reader == status_nofollow) return 0;
  struct stat followed;
  if (fstatat(directory, state.last_name, &followed, 0) == 0)
    *status = followed;
  else
    *dangling = true;
  return 0;
}

// The destination's status; a destination found absent is new.
// *dangling: it is a symbolic link that leads nowhere (only when replacing
// by rename).
int read_destination_status(entry_state &state, bool *dangling) {
  *dangling = false;
  int examined = state.replacing ? examine_replaced_destination(state, &state.dest_status, dangling)
                                 : state.co->status_reader(state.to_name, &state.dest_status);
  if (examined == 0) {
    state.dest_existed = true;
  } else if (errno == ENOENT) {
    state.dest_is_new = 1;
  } else {
    error(0, errno, _("cannot stat %s"), quote_arg(state.to_name));
    return 1;
  }
  return 0;
}

// Same-file refusal: a copy onto the source itself is refused, or the
// end of an entry that needs nothing more (a move may come down to
// removing the source's name).
int check_same(entry_state &state, bool dangling) {
  bool already_done = false;
  bool remove_source_name = false;
  // A link that leads nowhere cannot be the source.
  bool may_go_on =
      dangling || check_same_file(state.from_name, &state.source_status, state.to_name,
                                  &state.dest_status, state.co, &already_done, &remove_source_name);
  if (remove_source_name) {
    if (unlink(state.from_name) != 0) {
      error(0, errno, _("cannot remove %s"), quote_arg(state.from_name));
      return 1;
    }
    set_flag(state.rename_done);
  }
  if (already_done) {
    state.done = true;
    return 0;
  }
  if (!may_go_on) {
    error(0, 0, _("%s and %s are the same file"), quote_arg_n(0, state.from_name),
          quote_arg_n(1, state.to_name));
    return 1;
  }
  return 0;
}

// Type clashes: a directory and a non-directory never replace each
// other, and a top-level copy never replaces what this run has just made.
int refuse_type_clash(const entry_state &state) {
  const char *from_name = state.from_name;
  const char *to_name = state.to_name;
  const bool source_is_dir = S_ISDIR(state.source_status.st_mode);
  const bool dest_is_dir = S_ISDIR(state.dest_status.st_mode);
  if (!dest_is_dir) {
    if (source_is_dir) {
      error(0, 0, _("cannot overwrite non-directory %s with directory %s"), quote_arg_n(0, to_name),
            quote_arg_n(1, from_name));
      return 1;
    }
    if (state.is_argument && state.co->backup_type != backup_type::numbered &&
        entry_already_seen(state.co->dest_table, to_name, &state.dest_status)) {
      error(0, 0, _("will not overwrite just-created %s with %s"), quote_arg_n(0, to_name),
            quote_arg_n(1, from_name));
      return 1;
    }
  } else if (!source_is_dir) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_arg(to_name));
    return 1;
  }
  return 0;
}

// Whether to replace, for a non-directory source: whether the
// destination is replaced, by the newer-only rule and the replace policy.
// The entry is done (result 0) when it is not.
void decide_replacement(entry_state &state) {
  const copy_settings *co = state.co;
  const struct stat &dest = state.dest_status;
  if (co->only_if_newer && !later(state.source_status.st_mtim, dest.st_mtim)) {
    set_flag(state.rename_done);
    state.done = true;
    return;
  }
  const bool dest_is_link = S_ISLNK(dest.st_mode);
  switch (co->replace_policy) {
    case REPLACE_REFUSE:
      if (!co->move_instead) {
        state.done = true;
      } else if (!dest_is_link && !writable(state.to_name)) {
        set_flag(state.rename_done);
        state.done = true;
      }
      break;
    case REPLACE_ASK:
      if (!user_says_yes(state.to_name, dest)) {
        if (co->move_instead) set_flag(state.rename_done);
        state.done = true;
      }
      break;
    case REPLACE_USUAL:
      if (co->move_instead && co->stdin_is_terminal && !dest_is_link && !writable(state.to_name) &&
          !user_says_yes(state.to_name, dest)) {
        set_flag(state.rename_done);
        state.done = true;
      }
      break;
  }
}

}  // namespace

int choose_backup_name(const copy_settings *co, const backup_site &site, bool through_directory,
                       const char *from_name, const struct stat &source_status, bool copied_first,
                       owned_text &backup, bool *numbered) {
  const char *to_name = site.to_name;
  backup_name_info found;
  owned_text name(backup_name_for(to_name, co->backup_type, &found,
                                  through_directory ? site.directory_fd : -1));
  if (name == nullptr) memory_exhausted();
  // A directory the user may write but not read hides the numbers in use,
  // and the free one is then found by trying; one that fails to be read
  // for another reason is a failure of its own.
  if (found.directory_failure != 0 && found.directory_failure != EACCES) {
    error(0, found.directory_failure, _("cannot backup %s"), quote_arg(to_name));
    return 1;
  }
  if (std::strcmp(to_name, name.get()) == 0) {
    // A name at the length limit that already ends in the suffix's
    // replacement: the old file would be lost under its own name.
    error(0, ENAMETOOLONG, _("cannot backup %s"), quote_arg(to_name));
    return 1;
  }
  if (backup_would_destroy_source(name.get(), site, from_name, source_status, copied_first)) {
    error(0, 0,
          co->move_instead ? _("backing up %s would destroy source;  %s not moved")
                           : _("backing up %s would destroy source;  %s not copied"),
          quote_arg_n(0, to_name), quote_arg_n(1, from_name));
    return 1;
  }
  backup = std::move(name);
  *numbered = found.numbered;
  return 0;
}

namespace {

// Backing up: the old destination to its backup name.  When replacing by
// rename, that happens only when the new file takes its place: the name is
// kept for then, and the directory, open already, is read and asked
// through its descriptor.
int back_up_destination(entry_state &state) {
  const char *to_name = state.to_name;
  const bool through_directory = state.replacing && state.directory.is_open();
  const backup_site site = through_directory
                               ? backup_site{state.directory.fd(), to_name,
                                             static_cast<std::size_t>(state.last_name - to_name)}
                               : backup_site{AT_FDCWD, to_name, 0};
  owned_text backup;
  bool numbered;
  if (choose_backup_name(state.co, site, through_directory, state.from_name, state.source_status,
                         state.replacing, backup, &numbered) != 0)
    return 1;
  if (state.replacing) {
    state.pending_backup = std::move(backup);
    state.backup_numbered = numbered;
    return 0;
  }
  bool made;
  if (make_reported_backup(site, backup, numbered, &made) != 0) return 1;
  if (made) state.backup_name = std::move(backup);
  state.dest_is_new = 1;
  return 0;
}

// Making room: what becomes of the old destination before the new
// one is made.  A directory is never moved onto; one copied onto is filled
// as it is.  Anything else goes to its backup, or is removed when the
// settings say so, or stays to be written over.
int make_room(entry_state &state) {
  const copy_settings *co = state.co;
  const bool dest_is_dir = S_ISDIR(state.dest_status.st_mode);
  if (co->move_instead && dest_is_dir) {
    error(0, 0, _("cannot overwrite directory %s"), quote_arg(state.to_name));
    return 1;
  }
  if (dest_is_dir) return 0;
  if (co->backup_type != backup_type::none) return back_up_destination(state);
  // Replacing by rename, the rename that puts the new file in place
  // replaces it.
  if (state.replacing || !removed_first(state)) return 0;
  if (unlink(state.to_name) == 0 || errno == ENOENT) {
    state.dest_is_new = 1;
    return 0;
  }
  error(0, errno, _("cannot remove %s"), quote_arg(state.to_name));
  return 1;
}

// Examining the destination: an existing one is made ready to be
// replaced, or the entry ends.
int examine_destination(entry_state &state) {
  bool dangling;
  if (read_destination_status(state, &dangling) != 0) return 1;
  if (state.dest_is_new) return 0;
  if (check_same(state, dangling) != 0) return 1;
  if (state.done) return 0;
  if (refuse_type_clash(state) != 0) return 1;
  // The newer-only rule and the policy apply to non-directories only.
  if (!S_ISDIR(state.source_status.st_mode)) {
    decide_replacement(state);
    if (state.done) return 0;
  }
  return make_room(state);
}

// The announcement.  A replacement is announced when it is in place, with
// the backup it then really made; directories when they are made or moved.
void announce_entry(const entry_state &state) {
  if (state.co->announce_actions && !S_ISDIR(state.source_status.st_mode) && !state.replacing)
    announce_copy(state.from_name, state.to_name, state.backup_name.get());
}

// Hard links, the look-up: whether the copied sources' table holds an earlier
// copy of this source (state.earlier_copy).  A source not found there is
// recorded under this destination.
bool earlier_copy_found(entry_state &state) {
  const copy_settings *co = state.co;
  const struct stat &source = state.source_status;
  const bool look_up =
      (co->keep_hard_links && (source.st_nlink > 1 || co->link_following == FOLLOW_ALWAYS ||
                               (state.is_argument && co->link_following == FOLLOW_ARGUMENTS))) ||
      (co->descend_into_dirs && S_ISDIR(source.st_mode));
  if (!look_up) return false;
  state.earlier_copy = remember_copy(state.to_name, source.st_ino, source.st_dev);
  return state.earlier_copy != nullptr;
}

// The destination is to become a hard link after all: what the earlier
// steps would have done at once to the old destination is done now.
int settle_old_destination(entry_state &state) {
  const char *to_name = state.to_name;
  if (state.pending_backup != nullptr) {
    bool backup_made;
    if (make_reported_backup(backup_site{AT_FDCWD, to_name, 0}, state.pending_backup,
                             state.backup_numbered, &backup_made) != 0)
      return 1;
    if (backup_made) state.backup_name = std::move(state.pending_backup);
  } else if (state.dest_existed && removed_first(state) && unlink(to_name) != 0 &&
             errno != ENOENT) {
    error(0, errno, _("cannot remove %s"), quote_arg(to_name));
    return 1;
  }
  if (state.co->announce_actions) announce_copy(state.from_name, to_name, state.backup_name.get());
  return 0;
}

// Hard links, with an earlier copy found: a directory met again is
// refused; anything else becomes a hard link to its earlier copy.
int link_to_earlier_copy(entry_state &state) {
  const char *to_name = state.to_name;
  const char *earlier = state.earlier_copy;
  if (S_ISDIR(state.source_status.st_mode)) {
    // A directory this run made, met again as a source: the tree is being
    // copied into itself.
    if (names_same_entry(state.from_name, earlier)) {
      error(0, 0, _("cannot copy a directory, %s, into itself, %s"), quote_arg_n(0, top_from_name),
            quote_arg_n(1, top_to_name));
      *state.nested_in_self = 1;
    } else {
      error(0, 0, _("will not create hard link %s to directory %s"), quote_arg_n(0, to_name),
            quote_arg_n(1, earlier));
    }
    return failure_ending(state);
  }
  if (state.replacing && settle_old_destination(state) != 0) return 1;
  if (link(earlier, to_name) == 0) return 0;
  if (errno == EEXIST) {
    if (unlink(to_name) != 0) {
      error(0, errno, _("cannot remove %s"), quote_arg(to_name));
      return failure_ending(state);
    }
    if (link(earlier, to_name) == 0) return 0;
  }
  error(0, errno, _("cannot create hard link %s to %s"), quote_arg_n(0, to_name),
        quote_arg_n(1, earlier));
  return failure_ending(state);
}

// Moving: the source renamed to the destination, which ends the entry; or,
// across file systems, the destination's name freed for the copy that
// takes the move's place.
int move_by_rename(entry_state &state) {
  const char *from_name = state.from_name;
  const char *to_name = state.to_name;
  const struct stat &source = state.source_status;
  if (rename(from_name, to_name) == 0) {
    if (state.co->announce_actions && S_ISDIR(source.st_mode))
      std::printf("%s -> %s\n", quote_arg_n(0, from_name), quote_arg_n(1, to_name));
    set_flag(state.rename_done);
    if (state.is_argument) note_entry(state.co->dest_table, to_name, &source);
    state.done = true;
    return 0;
  }
  int failure = errno;
  if (failure == EINVAL || failure == EIO || failure == ENOTEMPTY) {
    error(0, 0, _("cannot move %s to a subdirectory of itself, %s"), quote_arg_n(0, top_from_name),
          quote_arg_n(1, top_to_name));
    *state.nested_in_self = 1;
    state.done = true;
    return 0;
  }
  if (failure != EXDEV) {
    error(0, failure, _("cannot move %s to %s"), quote_arg_n(0, from_name),
          quote_arg_n(1, to_name));
    forget_copy(source.st_ino, source.st_dev);
    return 1;
  }
  // Across file systems: copy instead, onto a free name.
  if (unlink(to_name) != 0 && errno != ENOENT) {
    error(0, errno, _("inter-device move failed: %s to %s; unable to remove target"),
          quote_arg_n(0, from_name), quote_arg_n(1, to_name));
    forget_copy(source.st_ino, source.st_dev);
    return 1;
  }
  state.dest_is_new = 1;
  return 0;
}

}  // namespace

void announce_copy(const char *from_name, const char *to_name, const char *backup) {
  std::printf("%s -> %s", quote_arg_n(0, from_name), quote_arg_n(1, to_name));
  if (backup != nullptr) std::printf(_(" (backup: %s)"), quote_arg(backup));
  std::putchar('\n');
}

namespace {

// Whether the kernel takes `name` as a path: shorter than PATH_MAX with its
// terminating zero.  Counted by hand: a first call of the C library's
// strlen costs its binding at run time, more than these few bytes.
bool fits_a_path(const char *name) {
  for (std::size_t i = 0; i < PATH_MAX; ++i)
    if (name[i] == '\0') return true;
  return false;
}

}  // namespace

int reach_destination_directory(entry_state &state) {
  if (state.directory.is_open()) return 0;
  // A whole name the kernel would refuse is refused, though its parts
  // could be reached one by one.
  if (state.directory_failure == 0 && !fits_a_path(state.to_name))
    state.directory_failure = ENAMETOOLONG;
  if (state.directory_failure != 0) {
    errno = state.directory_failure;
    return -1;
  }
  if (state.request != nullptr && state.request->directory_fd >= 0) {
    state.directory.borrow(state.request->directory_fd);
    return 0;
  }
  if (state.directory.open_for(state.to_name, state.last_name) == 0) return 0;
  state.directory_failure = errno;
  return -1;
}

int failure_ending(entry_state &state) {
  const struct stat &source = state.source_status;
  if (state.earlier_copy == nullptr) forget_copy(source.st_ino, source.st_dev);
  if (state.backup_name != nullptr)
    put_backup_back(backup_site{AT_FDCWD, state.to_name, 0}, state.backup_name.get(),
                    state.co->announce_actions);
  return 1;
}

int copy_one_entry(const char *from_name, const char *to_name, int dest_is_new,
                   std::uint64_t parent_device, const ancestor_entry *ancestors,
                   const copy_settings *co, int is_argument, int *nested_in_self, int *rename_done,
                   const struct stat *examined, const replacement_request *request,
                   pending_replacement *pending) {
  if (is_argument) {
    // A top-level pair, from copy() or prepare_replacement: its settings
    // are checked before anything is touched, and it is the pair that
    // messages about a directory copied into itself name.
    valid_options(co);
    top_from_name = from_name;
    top_to_name = to_name;
  }
  // The caller's flags start cleared.
  if (co->move_instead && rename_done != nullptr) *rename_done = 0;
  *nested_in_self = 0;

  entry_state state{};
  state.from_name = from_name;
  state.to_name = to_name;
  state.dest_is_new = dest_is_new;
  state.parent_device = parent_device;
  state.ancestors = ancestors;
  state.co = co;
  state.is_argument = is_argument;
  state.nested_in_self = nested_in_self;
  state.rename_done = rename_done;
  state.work_fd = -1;
  state.last_name = final_component(to_name);
  state.request = request;
  state.pending = pending;
  state.times_by_caller = pending != nullptr;

  if (examine_source(state, examined) != 0) return 1;
  if (is_argument && given_before(state)) return 0;
  state.replacing = replaced_by_rename(co, state.source_status);
  if (!state.dest_is_new) {
    if (examine_destination(state) != 0) return 1;
    if (state.done) return 0;
  }
  announce_entry(state);
  if (earlier_copy_found(state)) return link_to_earlier_copy(state);
  if (co->move_instead) {
    if (move_by_rename(state) != 0) return 1;
    if (state.done) return 0;
  }
  // Creating the destination by type, then its attributes; the failure
  // ending is taken when nothing usable was made.
  return create_destination(state);
}
