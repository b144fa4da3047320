#include "copy/backup_moves.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <error.h>

#include <cerrno>
#include <climits>

#include "backup/backup.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// The kernel's rename that refuses to replace.  Called directly: the C
// library's wrapper carries a newer symbol version, whose check every
// start of install would pay for.
int rename_without_replacing(const char *from, const char *to) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// Gives the file under to_name the name `backup` too, unless that name is
// taken; with move_away, then takes to_name away.  A link is the first
// choice: no file under `backup` is ever replaced by it, and the
// destination keeps its name until the new file takes it.  Where the file
// system or its rules refuse links, the kernel's rename without replacing
// does the same; where that too is missing, the name is looked at first (a
// file made there in between by another process would then be replaced).
// 0, or -1 with errno (EEXIST: the name is taken).
int move_without_replacing(const char *to_name, const char *backup, backup_move how,
                           bool *name_kept) {
  *name_kept = false;
  if (link(to_name, backup) == 0) {
    if (how == backup_move::link_beside) {
      *name_kept = true;
      return 0;
    }
    if (unlink(to_name) == 0) return 0;
    int failure = errno;
    unlink(backup);
    errno = failure;
    return -1;
  }
  int failure = errno;
  // Refusals of the link itself, not of the names.
  const bool links_refused = failure == EPERM || failure == EMLINK || failure == EOPNOTSUPP ||
                             failure == ENOSYS || failure == EXDEV;
  if (!links_refused) return -1;
  if (rename_without_replacing(to_name, backup) == 0) return 0;
  failure = errno;
  if (failure != EINVAL && failure != ENOSYS && failure != EOPNOTSUPP) return -1;
  struct stat there;
  if (lstat(backup, &there) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return rename(to_name, backup) == 0 ? 0 : -1;
}

// Moves (or links) the destination to its backup name: 0, or -1 with
// errno (ENOENT: nothing was there to move).  *backup may come back as the
// name really used; *name_kept says whether the file is still under
// to_name as well.
int make_backup(const char *to_name, owned_text &backup, bool numbered, backup_move how,
                bool *name_kept) {
  *name_kept = false;
  if (!numbered) return rename(to_name, backup.get()) == 0 ? 0 : -1;
  for (;;) {
    if (move_without_replacing(to_name, backup.get(), how, name_kept) == 0) return 0;
    if (errno != EEXIST) return -1;
    // Taken (the directory may not have shown it, or another process made
    // it since): the next number, if the name can say one.
    const int number = number_of_backup(to_name, backup.get());
    if (number <= 0 || number == INT_MAX) {
      errno = EEXIST;
      return -1;
    }
    owned_text next(numbered_backup_name(to_name, number + 1));
    if (next == nullptr) memory_exhausted();
    backup = std::move(next);
  }
}

}  // namespace

int make_reported_backup(const char *to_name, owned_text &backup, bool numbered, backup_move how,
                         bool *made, bool *name_kept) {
  *made = make_backup(to_name, backup, numbered, how, name_kept) == 0;
  if (*made || errno == ENOENT) return 0;
  error(0, errno, _("cannot backup %s"), quote_arg(to_name));
  return 1;
}
