#include "copy/backup_moves.h"

#include <fcntl.h>
#include <limits.h>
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
#include "support/same_inode.h"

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

// The kernel's rename that never replaces: 0, or -1 with errno.
int rename_without_replacing(int from_directory_fd, const char *from, int to_directory_fd,
                             const char *to) {
  return rename_with_flags(from_directory_fd, from, to_directory_fd, to, RENAME_NOREPLACE);
}

}  // namespace

int move_without_replacing(int from_directory_fd, const char *from, int to_directory_fd,
                           const char *to) {
  if (rename_without_replacing(from_directory_fd, from, to_directory_fd, to) == 0) return 0;
  if (!rename_unsupported(errno)) return -1;
  if (linkat(from_directory_fd, from, to_directory_fd, to, 0) == 0) {
    if (unlinkat(from_directory_fd, from, 0) == 0) return 0;
    const int failure = errno;
    unlinkat(to_directory_fd, to, 0);
    errno = failure;
    return -1;
  }
  if (!links_refused(errno)) return -1;
  struct stat there;
  if (fstatat(to_directory_fd, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(from_directory_fd, from, to_directory_fd, to);
}

namespace {

// `backup` becomes the next numbered name after it, unless the name cannot
// say a higher number (it was cut to fit): false then, with errno EEXIST.
bool next_number(const backup_site &site, owned_text &backup) {
  const int number = number_of_backup(site.to_name, backup.get());
  if (number <= 0 || number == INT_MAX) {
    errno = EEXIST;
    return false;
  }
  owned_text next(numbered_backup_name(site.to_name, number + 1, site.directory_fd));
  if (next == nullptr) memory_exhausted();
  backup = std::move(next);
  return true;
}

// Moves the file under `from` to its backup name: a simple one replaces the
// previous simple backup; a numbered one is never a name that is taken (the
// directory may not have shown it, or another process took it since), and
// the next number is tried instead.  0, or -1 with errno.
int give_backup_name(const backup_site &site, int from_directory_fd, const char *from,
                     owned_text &backup, bool numbered) {
  if (!numbered)
    return renameat(from_directory_fd, from, site.directory_fd, site.relative(backup.get()));
  for (;;) {
    if (move_without_replacing(from_directory_fd, from, site.directory_fd,
                               site.relative(backup.get())) == 0)
      return 0;
    if (errno != EEXIST || !next_number(site, backup)) return -1;
  }
}

void report_backup_failure(const backup_site &site, int failure) {
  error(0, failure, _("cannot backup %s"), quote_arg(site.to_name));
}

bool exchange(int from_directory_fd, const char *from, int to_directory_fd, const char *to) {
  return rename_with_flags(from_directory_fd, from, to_directory_fd, to, RENAME_EXCHANGE) == 0;
}

// Moves the file `from` in the site's directory to a free temporary name,
// which `name` receives, never replacing anything: 0, or -1 with errno.
int move_to_temporary_name(const backup_site &site, const char *from, temporary_name &name) {
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    choose_temporary_name(name, attempt);
    if (move_without_replacing(site.directory_fd, from, site.directory_fd, name) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The last resort of a numbered backup, where names can neither be
// exchanged nor linked: the old file is moved to its backup name, and the
// destination's name is missing until the new file is renamed over it;
// should that fail, the old file takes its name back.
replace_outcome move_away_then_rename(const backup_site &site, int new_directory_fd,
                                      const char *new_name, owned_text &backup, bool announce,
                                      bool *made) {
  if (give_backup_name(site, site.directory_fd, site.relative(site.to_name), backup, true) != 0) {
    if (errno == ENOENT) return rename_into_place(site, new_directory_fd, new_name, false);
    report_backup_failure(site, errno);
    return replace_outcome::refused;
  }
  if (rename_into_place(site, new_directory_fd, new_name, false) == replace_outcome::replaced) {
    *made = true;
    return replace_outcome::replaced;
  }
  put_backup_back(site, backup.get(), announce);
  return replace_outcome::refused;
}

// A simple backup where names cannot be exchanged: the old file gets a
// second name, a temporary one, then the new file is renamed over the
// destination, then that second name is renamed over the previous backup,
// which is thus replaced only once the new file is in place; should that
// fail, the old file takes the destination's name back.  Where links are
// refused too, the old file itself is moved to the temporary name, and
// the destination's name is missing until the new file takes it.
replace_outcome simple_backup_without_exchange(const backup_site &site, int new_directory_fd,
                                               const char *new_name, owned_text &backup,
                                               bool *made) {
  const int directory = site.directory_fd;
  const char *dest = site.relative(site.to_name);
  temporary_name old_file;
  const bool linked = link_to_temporary_name(directory, dest, old_file) == 0;
  if (!linked && !(links_refused(errno) && move_to_temporary_name(site, dest, old_file) == 0)) {
    if (errno == ENOENT) return rename_into_place(site, new_directory_fd, new_name, false);
    report_backup_failure(site, errno);
    return replace_outcome::refused;
  }
  if (renameat(new_directory_fd, new_name, directory, dest) != 0) {
    error(0, errno, linked ? _("cannot remove %s") : _("cannot create regular file %s"),
          quote_arg(site.to_name));
    // The old file still stands in place (its second name goes), or
    // takes its name back.
    if (linked ? unlinkat(directory, old_file, 0) != 0
               : renameat(directory, old_file, directory, dest) != 0)
      report_leftover(site.to_name, site.skip, old_file);
    return replace_outcome::refused;
  }
  if (renameat(directory, old_file, directory, site.relative(backup.get())) == 0) {
    *made = true;
    return replace_outcome::replaced;
  }
  // The backup cannot be made: the old file takes its name back from the
  // new one, which is gone then, and the previous backup is as it was.
  report_backup_failure(site, errno);
  if (renameat(directory, old_file, directory, dest) == 0) return replace_outcome::refused;
  report_leftover(site.to_name, site.skip, old_file);
  return replace_outcome::left_reported;
}

// A simple backup: the new file takes the destination's name by an
// exchange, and the file displaced, now under new_name, is renamed over
// the previous backup; should that fail, it takes the destination's name
// back by a second exchange.  The destination's name holds the old file
// or the new one at every moment, and runs racing to one destination each
// back up exactly the file they displaced.
replace_outcome simple_backup(const backup_site &site, int new_directory_fd, const char *new_name,
                              owned_text &backup, bool *made) {
  const char *dest = site.relative(site.to_name);
  if (!exchange(new_directory_fd, new_name, site.directory_fd, dest)) {
    const int failure = errno;
    if (failure == ENOENT) return rename_into_place(site, new_directory_fd, new_name, false);
    if (rename_unsupported(failure))
      return simple_backup_without_exchange(site, new_directory_fd, new_name, backup, made);
    report_backup_failure(site, failure);
    return replace_outcome::refused;
  }
  if (give_backup_name(site, new_directory_fd, new_name, backup, false) == 0) {
    *made = true;
    return replace_outcome::replaced;
  }
  // The backup cannot be made: the old file takes its name back.
  report_backup_failure(site, errno);
  if (exchange(new_directory_fd, new_name, site.directory_fd, dest))
    return replace_outcome::refused;
  error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
  return replace_outcome::left_displaced;
}

// The new file, having taken the backup name `claimed` for a numbered
// backup that did not come about, goes back to new_name: 0, or 1 after
// reporting that it is left under that name.
int give_up_claim(const backup_site &site, const char *claimed, int new_directory_fd,
                  const char *new_name) {
  if (rename_without_replacing(site.directory_fd, claimed, new_directory_fd, new_name) == 0)
    return 0;
  report_leftover(site.to_name, site.skip, claimed);
  return 1;
}

// A numbered backup where the old file cannot be given a second name
// (links to another user's file refused under fs.protected_hardlinks, or a
// file system without links): the new file takes the first free number,
// by the rename that never replaces, and then exchanges names with the
// destination, so that the old file takes that number at the moment the
// new one takes the destination's name, and exactly the file displaced
// is backed up, whatever other runs do meanwhile.  Where names cannot be
// exchanged, the last resort.
replace_outcome claim_then_exchange(const backup_site &site, int new_directory_fd,
                                    const char *new_name, owned_text &backup, bool announce,
                                    bool *made) {
  const int directory = site.directory_fd;
  const char *dest = site.relative(site.to_name);
  while (rename_without_replacing(new_directory_fd, new_name, directory,
                                  site.relative(backup.get())) != 0) {
    if (rename_unsupported(errno))
      return move_away_then_rename(site, new_directory_fd, new_name, backup, announce, made);
    if (errno != EEXIST || !next_number(site, backup)) {
      report_backup_failure(site, errno);
      return replace_outcome::refused;
    }
  }
  const char *claimed = site.relative(backup.get());
  if (exchange(directory, claimed, directory, dest)) {
    *made = true;
    return replace_outcome::replaced;
  }
  const int failure = errno;
  if (failure == ENOENT) {
    // Nothing left to back up: the new file takes the free name.
    if (renameat(directory, claimed, directory, dest) == 0) return replace_outcome::replaced;
    error(0, errno, _("cannot create regular file %s"), quote_arg(site.to_name));
    give_up_claim(site, claimed, new_directory_fd, new_name);
    return replace_outcome::refused;
  }
  if (rename_unsupported(failure)) {
    if (give_up_claim(site, claimed, new_directory_fd, new_name) != 0)
      return replace_outcome::refused;
    return move_away_then_rename(site, new_directory_fd, new_name, backup, announce, made);
  }
  report_backup_failure(site, failure);
  give_up_claim(site, claimed, new_directory_fd, new_name);
  return replace_outcome::refused;
}

// The first free numbered name after `backup` (and `backup` itself) for a
// second name of the old file: 0, or -1 with errno.
int link_numbered(const backup_site &site, owned_text &backup) {
  for (;;) {
    if (linkat(site.directory_fd, site.relative(site.to_name), site.directory_fd,
               site.relative(backup.get()), 0) == 0)
      return 0;
    if (errno != EEXIST || !next_number(site, backup)) return -1;
  }
}

// A numbered backup: the old file gets its backup name as a second name,
// then the new file takes the destination's name by an exchange, which
// tells exactly which file it displaced.  Runs racing to one destination
// may each have linked the same old file: the one that displaced it keeps
// its backup of it; every other replaces its link by the file it did
// displace.  So every version that was ever at the destination ends under
// it or under exactly one backup name, and at no moment is a version only
// under a temporary name unless another run displaced it first.  Where
// names cannot be exchanged, the new file is renamed over the destination
// after the link.
replace_outcome numbered_backup(const backup_site &site, int new_directory_fd, const char *new_name,
                                owned_text &backup, bool dest_existed, bool announce, bool *made) {
  const int directory = site.directory_fd;
  const char *dest = site.relative(site.to_name);
  if (link_numbered(site, backup) != 0) {
    if (errno == ENOENT) return rename_into_place(site, new_directory_fd, new_name, false);
    if (links_refused(errno))
      return claim_then_exchange(site, new_directory_fd, new_name, backup, announce, made);
    report_backup_failure(site, errno);
    return replace_outcome::refused;
  }
  const char *backup_name = site.relative(backup.get());
  struct stat linked;
  if (fstatat(directory, backup_name, &linked, AT_SYMLINK_NOFOLLOW) != 0) {
    report_backup_failure(site, errno);
    if (unlinkat(directory, backup_name, 0) != 0)
      error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
    return replace_outcome::refused;
  }
  if (!exchange(new_directory_fd, new_name, directory, dest)) {
    const int failure = errno;
    // Without exchanges the new file is renamed over the destination.
    if (failure == ENOENT || rename_unsupported(failure)) {
      if (rename_into_place(site, new_directory_fd, new_name, dest_existed) ==
          replace_outcome::replaced) {
        *made = true;
        return replace_outcome::replaced;
      }
    } else {
      error(0, failure, _("cannot remove %s"), quote_arg(site.to_name));
    }
    // The old file still stands in place; its second name goes.
    if (unlinkat(directory, backup_name, 0) != 0)
      error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
    return replace_outcome::refused;
  }
  *made = true;
  struct stat displaced;
  if (fstatat(new_directory_fd, new_name, &displaced, AT_SYMLINK_NOFOLLOW) != 0)
    return replace_outcome::left_displaced;
  if (same_inode(displaced, linked))
    return unlinkat(new_directory_fd, new_name, 0) == 0 ? replace_outcome::replaced
                                                        : replace_outcome::left_displaced;
  // Another run replaced the destination in between, and backs up what it
  // displaced; this backup takes what this run displaced.
  return renameat(new_directory_fd, new_name, directory, backup_name) == 0
             ? replace_outcome::replaced
             : replace_outcome::left_displaced;
}

}  // namespace

void put_backup_back(const backup_site &site, const char *backup, bool announce) {
  if (renameat(site.directory_fd, site.relative(backup), site.directory_fd,
               site.relative(site.to_name)) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_arg(site.to_name));
  else if (announce)
    std::printf(_("%s -> %s (unbackup)\n"), quote_arg_n(0, backup), quote_arg_n(1, site.to_name));
}

replace_outcome rename_into_place(const backup_site &site, int new_directory_fd,
                                  const char *new_name, bool dest_existed) {
  if (renameat(new_directory_fd, new_name, site.directory_fd, site.relative(site.to_name)) == 0)
    return replace_outcome::replaced;
  // Still standing there, an old destination could not be replaced.
  error(0, errno, dest_existed ? _("cannot remove %s") : _("cannot create regular file %s"),
        quote_arg(site.to_name));
  return replace_outcome::refused;
}

int make_reported_backup(const backup_site &site, owned_text &backup, bool numbered, bool *made) {
  *made =
      give_backup_name(site, site.directory_fd, site.relative(site.to_name), backup, numbered) == 0;
  if (*made || errno == ENOENT) return 0;
  report_backup_failure(site, errno);
  return 1;
}

replace_outcome replace_with_backup(const backup_site &site, int new_directory_fd,
                                    const char *new_name, owned_text &backup, bool numbered,
                                    bool dest_existed, bool announce, bool *made) {
  *made = false;
  if (numbered)
    return numbered_backup(site, new_directory_fd, new_name, backup, dest_existed, announce, made);
  return simple_backup(site, new_directory_fd, new_name, backup, made);
}
