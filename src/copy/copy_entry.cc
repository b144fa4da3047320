#include "copy/copy_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "copy/backup_moves.h"
#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "copy/create_by_type.h"
#include "copy/entry_state.h"
#include "copy/overwrite_question.h"
#include "copy/replacement.h"
#include "copy/same_file.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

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
// refused.
bool backup_would_destroy_source(const char *backup, const char *from_name,
                                 const struct stat &source_status, bool copied_first) {
  if (std::strcmp(backup, from_name) == 0) return true;
  struct stat there;
  if (lstat(backup, &there) != 0 || there.st_ino != source_status.st_ino ||
      there.st_dev != source_status.st_dev)
    return false;
  if (!copied_first || there.st_nlink <= 1) return true;
  return names_same_entry(backup, from_name);
}

// What an entry did before making the destination, for undoing it.
struct entry_undo {
  const char *to_name;
  const copy_settings *co;
  const struct stat *source_status;
  const char *earlier_copy = nullptr;
  owned_text backup_name;

  // A source that failed is neither linked to later nor taken for a loop,
  // and an old destination moved aside is put back.
  int failure_ending() {
    if (earlier_copy == nullptr) forget_copy(source_status->st_ino, source_status->st_dev);
    if (backup_name != nullptr) put_backup_back(backup_name.get(), to_name, co);
    return 1;
  }
};

// Whether the entry's destination is made by replacing it by rename: a
// copy of data into a regular file, with the settings asking for it.
bool replaced_by_rename(const copy_settings *co, const struct stat &source) {
  return co->replace_by_rename && !co->move_instead && !co->symlink_instead &&
         !co->hard_link_instead &&
         (S_ISREG(source.st_mode) ||
          (co->special_as_regular && !S_ISDIR(source.st_mode) && !S_ISLNK(source.st_mode)));
}

// Step 6.1 when the destination is replaced by rename: what matters is
// what the name itself holds.  A symbolic link is judged by the file it
// leads to, as the status reader would; one that leads nowhere is itself
// the thing replaced.  0 and *found, 0 with the name free, or -1 with
// errno.
int examine_replaced_destination(const entry_state &state, struct stat *status, bool *dangling) {
  *dangling = false;
  if (lstat(state.to_name, status) != 0) return -1;
  if (!S_ISLNK(status->st_mode) || state.co->status_reader == status_nofollow) return 0;
  struct stat followed;
  if (state.co->status_reader(state.to_name, &followed) == 0)
    *status = followed;
  else
    *dangling = true;
  return 0;
}

// The destination is to become a hard link after all: what the earlier
// steps would have done at once to the old destination is done now.
int settle_old_destination(entry_state &state, entry_undo &undo) {
  const copy_settings *co = state.co;
  const char *to_name = state.to_name;
  bool backup_made = false;
  if (state.pending_backup != nullptr) {
    bool name_kept;
    if (make_reported_backup(to_name, state.pending_backup, state.backup_numbered,
                             backup_move::move_away, &backup_made, &name_kept) != 0)
      return 1;
    if (backup_made) undo.backup_name = std::move(state.pending_backup);
  } else if (state.dest_existed &&
             (co->remove_dest_first ||
              (co->status_reader == status_nofollow && !S_ISREG(state.source_status.st_mode))) &&
             unlink(to_name) != 0 && errno != ENOENT) {
    error(0, errno, _("cannot remove %s"), quote_arg(to_name));
    return 1;
  }
  if (co->announce_actions)
    announce_copy(state.from_name, to_name, backup_made ? undo.backup_name.get() : nullptr);
  return 0;
}

}  // namespace

void announce_copy(const char *from_name, const char *to_name, const char *backup) {
  std::printf("%s -> %s", quote_arg_n(0, from_name), quote_arg_n(1, to_name));
  if (backup != nullptr) std::printf(_(" (backup: %s)"), quote_arg(backup));
  std::putchar('\n');
}

void put_backup_back(const char *backup, const char *to_name, const copy_settings *co) {
  if (rename(backup, to_name) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_arg(to_name));
  else if (co->announce_actions)
    std::printf(_("%s -> %s (unbackup)\n"), quote_arg_n(0, backup), quote_arg_n(1, to_name));
}

int copy_one_entry(const char *from_name, const char *to_name, int dest_is_new,
                   std::uint64_t parent_device, const ancestor_entry *ancestors,
                   const copy_settings *co, int is_argument, int *nested_in_self,
                   int *rename_done, const struct stat *examined) {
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
  state.work_fd = -1;
  const struct stat &source = state.source_status;
  const struct stat &dest = state.dest_status;

  if (examined != nullptr) {
    state.source_status = *examined;
  } else if (co->status_reader(from_name, &state.source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_arg(from_name));
    return 1;
  }
  const bool source_is_dir = S_ISDIR(source.st_mode);
  if (source_is_dir && !co->descend_into_dirs) {
    error(0, 0, _("omitting directory %s"), quote_arg(from_name));
    return 1;
  }

  if (is_argument) {
    if (!source_is_dir && co->backup_type == backup_type::none &&
        entry_already_seen(co->source_table, from_name, &source)) {
      error(0, 0, _("warning: source file %s specified more than once"), quote_arg(from_name));
      return 0;
    }
    note_entry(co->source_table, from_name, &source);
  }

  entry_undo undo{to_name, co, &source, nullptr, nullptr};
  bool backup_made = false;
  state.replacing = replaced_by_rename(co, source);

  if (!state.dest_is_new) {
    bool dangling = false;
    int examined = state.replacing
                       ? examine_replaced_destination(state, &state.dest_status, &dangling)
                       : co->status_reader(to_name, &state.dest_status);
    if (examined != 0) {
      if (errno != ENOENT) {
        error(0, errno, _("cannot stat %s"), quote_arg(to_name));
        return 1;
      }
      state.dest_is_new = 1;
    } else {
      state.dest_existed = true;
      bool already_done = false;
      bool remove_source_name = false;
      // A link that leads nowhere cannot be the source.
      bool may_go_on = dangling || check_same_file(from_name, &source, to_name, &dest, co,
                                                   &already_done, &remove_source_name);
      if (remove_source_name) {
        if (unlink(from_name) != 0) {
          error(0, errno, _("cannot remove %s"), quote_arg(from_name));
          return 1;
        }
        set_flag(rename_done);
      }
      if (already_done) return 0;
      if (!may_go_on) {
        error(0, 0, _("%s and %s are the same file"), quote_arg_n(0, from_name),
              quote_arg_n(1, to_name));
        return 1;
      }

      const bool dest_is_dir = S_ISDIR(dest.st_mode);
      if (!dest_is_dir) {
        if (source_is_dir) {
          error(0, 0, _("cannot overwrite non-directory %s with directory %s"),
                quote_arg_n(0, to_name), quote_arg_n(1, from_name));
          return 1;
        }
        if (is_argument && co->backup_type != backup_type::numbered &&
            entry_already_seen(co->dest_table, to_name, &dest)) {
          error(0, 0, _("will not overwrite just-created %s with %s"), quote_arg_n(0, to_name),
                quote_arg_n(1, from_name));
          return 1;
        }
      }

      if (!source_is_dir) {
        if (dest_is_dir) {
          error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_arg(to_name));
          return 1;
        }
        if (co->only_if_newer && !later(source.st_mtim, dest.st_mtim)) {
          set_flag(rename_done);
          return 0;
        }
        const bool dest_is_link = S_ISLNK(dest.st_mode);
        switch (co->replace_policy) {
          case REPLACE_REFUSE:
            if (!co->move_instead) return 0;
            if (!dest_is_link && !writable(to_name)) {
              set_flag(rename_done);
              return 0;
            }
            break;
          case REPLACE_ASK:
            if (!user_says_yes(to_name, dest)) {
              if (co->move_instead) set_flag(rename_done);
              return 0;
            }
            break;
          case REPLACE_USUAL:
            if (co->move_instead && co->stdin_is_terminal && !dest_is_link && !writable(to_name) &&
                !user_says_yes(to_name, dest)) {
              set_flag(rename_done);
              return 0;
            }
            break;
        }
      }

      if (co->move_instead && dest_is_dir) {
        error(0, 0, _("cannot overwrite directory %s"), quote_arg(to_name));
        return 1;
      }

      if (co->backup_type != backup_type::none && !dest_is_dir) {
        backup_name_info found;
        owned_text backup(backup_name_for(to_name, co->backup_type, &found));
        if (backup == nullptr) memory_exhausted();
        const bool numbered = found.numbered;
        // A directory the user may write but not read hides the numbers in
        // use, and the free one is then found by trying; one that fails to
        // be read for another reason is a failure of its own.
        if (found.directory_failure != 0 && found.directory_failure != EACCES) {
          error(0, found.directory_failure, _("cannot backup %s"), quote_arg(to_name));
          return 1;
        }
        if (backup_is_the_destination(to_name, backup.get())) {
          // A name at the length limit that already ends in the suffix's
          // replacement: the old file would be lost under its own name.
          error(0, ENAMETOOLONG, _("cannot backup %s"), quote_arg(to_name));
          return 1;
        }
        if (backup_would_destroy_source(backup.get(), from_name, source, state.replacing)) {
          error(0, 0,
                co->move_instead ? _("backing up %s would destroy source;  %s not moved")
                                 : _("backing up %s would destroy source;  %s not copied"),
                quote_arg_n(0, to_name), quote_arg_n(1, from_name));
          return 1;
        }
        bool name_kept;
        if (state.replacing) {
          // Made when the new file takes its place, not before.
          state.pending_backup = std::move(backup);
          state.backup_numbered = numbered;
        } else if (int failure = make_backup(to_name, backup, numbered, backup_move::move_away,
                                             &name_kept);
                   failure == 0) {
          undo.backup_name = std::move(backup);
          backup_made = true;
          state.dest_is_new = 1;
        } else if (failure == ENOENT) {
          state.dest_is_new = 1;
        } else {
          error(0, failure, _("cannot backup %s"), quote_arg(to_name));
          return 1;
        }
      } else if (state.replacing) {
        // The rename that puts the new file in place replaces it.
      } else if (!dest_is_dir &&
                 (co->remove_dest_first ||
                  (co->status_reader == status_nofollow && !S_ISREG(source.st_mode)))) {
        if (unlink(to_name) == 0 || errno == ENOENT) {
          state.dest_is_new = 1;
        } else {
          error(0, errno, _("cannot remove %s"), quote_arg(to_name));
          return 1;
        }
      }
    }
  }

  // A replacement is announced when it is in place, with the backup it
  // then really made.
  if (co->announce_actions && !source_is_dir && !state.replacing)
    announce_copy(from_name, to_name, backup_made ? undo.backup_name.get() : nullptr);

  const bool look_up =
      (co->keep_hard_links && (source.st_nlink > 1 || co->link_following == FOLLOW_ALWAYS ||
                               (is_argument && co->link_following == FOLLOW_ARGUMENTS))) ||
      (co->descend_into_dirs && source_is_dir);
  if (look_up) {
    const char *earlier = remember_copy(to_name, source.st_ino, source.st_dev);
    undo.earlier_copy = earlier;
    if (earlier != nullptr) {
      if (source_is_dir) {
        // A directory this run made, met again as a source: the tree is
        // being copied into itself.
        if (names_same_entry(from_name, earlier)) {
          error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
                quote_arg_n(0, top_from_name), quote_arg_n(1, top_to_name));
          *nested_in_self = 1;
        } else {
          error(0, 0, _("will not create hard link %s to directory %s"), quote_arg_n(0, to_name),
                quote_arg_n(1, earlier));
        }
        return undo.failure_ending();
      }
      if (state.replacing && settle_old_destination(state, undo) != 0) return 1;
      if (link(earlier, to_name) == 0) return 0;
      if (errno == EEXIST) {
        if (unlink(to_name) != 0) {
          error(0, errno, _("cannot remove %s"), quote_arg(to_name));
          return undo.failure_ending();
        }
        if (link(earlier, to_name) == 0) return 0;
      }
      error(0, errno, _("cannot create hard link %s to %s"), quote_arg_n(0, to_name),
            quote_arg_n(1, earlier));
      return undo.failure_ending();
    }
  }

  if (co->move_instead) {
    if (rename(from_name, to_name) == 0) {
      if (co->announce_actions && source_is_dir)
        std::printf("%s -> %s\n", quote_arg_n(0, from_name), quote_arg_n(1, to_name));
      set_flag(rename_done);
      if (is_argument) note_entry(co->dest_table, to_name, &source);
      return 0;
    }
    int failure = errno;
    if (failure == EINVAL || failure == EIO || failure == ENOTEMPTY) {
      error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
            quote_arg_n(0, top_from_name), quote_arg_n(1, top_to_name));
      *nested_in_self = 1;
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
  }

  switch (create_destination(state)) {
    case creation_outcome::succeeded:
      return 0;
    case creation_outcome::failed:
      return 1;
    case creation_outcome::failure_ending:
      break;
  }
  return undo.failure_ending();
}
