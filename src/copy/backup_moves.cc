#include "copy/backup_moves.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <error.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "backup/backup.h"
#include "copy/temporary_names.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// The kernel's rename with flags.  Called directly: the C library's
// wrapper carries a newer symbol version, whose check every start of
// install would pay for.
int rename_with_flags(int from_directory_fd, const char *from, int to_directory_fd, const char *to,
                      unsigned int flags) {
  return static_cast<int>(
      syscall(SYS_renameat2, from_directory_fd, from, to_directory_fd, to, flags));
}

// The file system (or the kernel) has no such rename.
bool rename_unsupported(int failure) {
  return failure == EINVAL || failure == ENOSYS || failure == EOPNOTSUPP;
}

// Refusals of a link itself, not of the names.
bool links_refused(int failure) {
  return failure == EPERM || failure == EMLINK || failure == EOPNOTSUPP || failure == ENOSYS ||
         failure == EXDEV;
}

enum class backup_move {
  move_away,    // the file leaves `from`
  link_beside,  // where the file system allows, the file keeps `from` too
};

// Gives the file under `from` the name `to` unless that name is taken.
// Where the file system has neither links nor the rename that refuses to
// replace, the name is looked at first (a file made there in between by
// another process would then be replaced).  0, with *from_kept; or -1 with
// errno (EEXIST: the name is taken).
int name_without_replacing(int from_directory_fd, const char *from, int to_directory_fd,
                           const char *to, backup_move how, bool *from_kept) {
  *from_kept = false;
  if (how == backup_move::move_away) {
    if (rename_without_replacing(from_directory_fd, from, to_directory_fd, to) == 0) return 0;
    if (!rename_unsupported(errno)) return -1;
  }
  if (linkat(from_directory_fd, from, to_directory_fd, to, 0) == 0) {
    if (how == backup_move::link_beside) {
      *from_kept = true;
      return 0;
    }
    if (unlinkat(from_directory_fd, from, 0) == 0) return 0;
    const int failure = errno;
    unlinkat(to_directory_fd, to, 0);
    errno = failure;
    return -1;
  }
  if (!links_refused(errno)) return -1;
  if (how == backup_move::link_beside) {
    if (rename_without_replacing(from_directory_fd, from, to_directory_fd, to) == 0) return 0;
    if (!rename_unsupported(errno)) return -1;
  }
  struct stat there;
  if (fstatat(to_directory_fd, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(from_directory_fd, from, to_directory_fd, to);
}

// `backup` becomes the next numbered name after it, unless the name cannot
// say a higher number (it was cut to fit): false then, with errno EEXIST.
bool next_number(const backup_site &site, owned_text &backup) {
  const int number = number_of_backup(site.to_name, backup.get());
  if (number <= 0 || number == INT_MAX) {
    errno = EEXIST;
    return false;
  }
  owned_text next(numbered_backup_name(site.to_name, number + 1));
  if (next == nullptr) memory_exhausted();
  backup = std::move(next);
  return true;
}

// Gives the file under `from` its backup name: a simple one replaces the
// previous simple backup; a numbered one is never a name that is taken (the
// directory may not have shown it, or another process took it since), and
// the next number is tried instead.  0, with *from_kept; or -1 with errno.
int give_backup_name(const backup_site &site, int from_directory_fd, const char *from,
                     owned_text &backup, bool numbered, backup_move how, bool *from_kept) {
  *from_kept = false;
  if (!numbered)
    return renameat(from_directory_fd, from, site.directory_fd, site.relative(backup.get()));
  for (;;) {
    if (name_without_replacing(from_directory_fd, from, site.directory_fd,
                               site.relative(backup.get()), how, from_kept) == 0)
      return 0;
    if (errno != EEXIST || !next_number(site, backup)) return -1;
  }
}

void report_backup_failure(const backup_site &site, int failure) {
  error(0, failure, _("cannot backup %s"), quote_arg(site.to_name));
}

// An old file moved to its backup name for a replacement that failed takes
// the destination's name back.
void put_back(const backup_site &site, const char *backup, bool announce) {
  if (renameat(site.directory_fd, site.relative(backup), site.directory_fd,
               site.relative(site.to_name)) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
  else if (announce)
    std::printf(_("%s -> %s (unbackup)\n"), quote_arg_n(0, backup), quote_arg_n(1, site.to_name));
}

// A simple backup where names cannot be exchanged: a link to the old file
// under a temporary name, renamed over the previous backup, so that the
// destination's name keeps the old file until the new one takes it.  Where
// links are refused, the old file is renamed to its backup name, and the
// destination's name is missing until the next rename.  0, with
// *name_kept; or -1 with errno.
int simple_backup_beside(const backup_site &site, owned_text &backup, bool *name_kept) {
  const char *dest = site.relative(site.to_name);
  const char *backup_name = site.relative(backup.get());
  temporary_name link_name;
  *name_kept = false;
  if (link_to_temporary_name(site.directory_fd, dest, link_name) == 0) {
    if (renameat(site.directory_fd, link_name, site.directory_fd, backup_name) == 0) {
      *name_kept = true;
      return 0;
    }
    const int failure = errno;
    unlinkat(site.directory_fd, link_name, 0);
    errno = failure;
    return -1;
  }
  if (!links_refused(errno)) return -1;
  return renameat(site.directory_fd, dest, site.directory_fd, backup_name);
}

// Where names cannot be exchanged, the old file gets its backup name first:
// a numbered one as a second name (a link, or where links are refused a
// rename that does not replace), a simple one as above.  Then the new file
// is renamed over the destination.
int replace_without_exchange(const backup_site &site, int new_directory_fd, const char *new_name,
                             owned_text &backup, bool numbered, bool dest_existed, bool announce,
                             bool *made) {
  const char *dest = site.relative(site.to_name);
  bool name_kept = false;
  *made = (numbered ? give_backup_name(site, site.directory_fd, dest, backup, true,
                                       backup_move::link_beside, &name_kept)
                    : simple_backup_beside(site, backup, &name_kept)) == 0;
  if (!*made && errno != ENOENT) {
    report_backup_failure(site, errno);
    return 1;
  }
  if (renameat(new_directory_fd, new_name, site.directory_fd, dest) == 0) return 0;
  // Still standing there, the old destination could not be replaced.
  const bool standing = dest_existed && (!*made || name_kept);
  error(0, errno, standing ? _("cannot remove %s") : _("cannot create regular file %s"),
        quote_arg(site.to_name));
  if (!*made) return 1;
  *made = false;
  if (!name_kept) {
    // The old file was moved away: it takes its name back.
    put_back(site, backup.get(), announce);
  } else if (numbered && unlinkat(site.directory_fd, site.relative(backup.get()), 0) != 0) {
    // A second name of the old file, which still stands in place, goes.  (A
    // simple backup has replaced the previous one already; it keeps the old
    // file.)
    error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
  }
  return 1;
}

}  // namespace

int rename_without_replacing(int from_directory_fd, const char *from, int to_directory_fd,
                             const char *to) {
  return rename_with_flags(from_directory_fd, from, to_directory_fd, to, RENAME_NOREPLACE);
}

int make_reported_backup(const backup_site &site, owned_text &backup, bool numbered, bool *made) {
  bool from_kept;
  *made = give_backup_name(site, site.directory_fd, site.relative(site.to_name), backup, numbered,
                           backup_move::move_away, &from_kept) == 0;
  if (*made || errno == ENOENT) return 0;
  report_backup_failure(site, errno);
  return 1;
}

int replace_with_backup(const backup_site &site, int new_directory_fd, const char *new_name,
                        owned_text &backup, bool numbered, bool dest_existed, bool announce,
                        bool *made) {
  *made = false;
  const char *dest = site.relative(site.to_name);
  if (rename_with_flags(new_directory_fd, new_name, site.directory_fd, dest, RENAME_EXCHANGE) !=
      0) {
    const int failure = errno;
    if (rename_unsupported(failure))
      return replace_without_exchange(site, new_directory_fd, new_name, backup, numbered,
                                      dest_existed, announce, made);
    if (failure != ENOENT) {
      report_backup_failure(site, failure);
      return 1;
    }
    // Gone since it was examined: there is nothing left to back up.
    if (renameat(new_directory_fd, new_name, site.directory_fd, dest) == 0) return 0;
    error(0, errno, _("cannot create regular file %s"), quote_arg(site.to_name));
    return 1;
  }
  // new_name now holds exactly the file the new one displaced.
  bool kept;
  if (give_backup_name(site, new_directory_fd, new_name, backup, numbered,
                       backup_move::move_away, &kept) == 0) {
    *made = true;
    return 0;
  }
  // The backup cannot be made: the old file takes its name back.
  report_backup_failure(site, errno);
  if (rename_with_flags(new_directory_fd, new_name, site.directory_fd, dest, RENAME_EXCHANGE) !=
      0)
    error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
  return 1;
}
