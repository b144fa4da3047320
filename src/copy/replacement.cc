#include "copy/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy/attributes.h"
#include "copy/backup_moves.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "copy/copy_tables.h"
#include "copy/regular_data.h"
#include "copy/stop_signals.h"
#include "copy/unchanged_destination.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/quote.h"
#include "support/same_inode.h"

namespace {

// The replacement in hand, if any: one at a time, since files are
// installed one after the other.  A run that ends at once (a fatal error,
// exhausted memory) discards it at exit.
pending_replacement *held_at_exit = nullptr;

void discard_held_at_exit() {
  if (held_at_exit != nullptr) held_at_exit->discard();
}

void hold_until_exit(pending_replacement *file) {
  static bool registered = false;
  if (!registered) registered = std::atexit(discard_held_at_exit) == 0;
  held_at_exit = file;
}

void release_at_exit(const pending_replacement *file) {
  if (held_at_exit == file) held_at_exit = nullptr;
}

// The file cannot be made.  Where the reason would also have kept the old
// destination from being removed (or moved to its backup), it is reported
// as such, as it would be without the new file made first.
void report_unmakeable(const entry_state &state, int failure) {
  const bool removal_refused = failure == EACCES || failure == EPERM || failure == EROFS;
  const char *format = _("cannot create regular file %s");
  if (state.dest_existed && removal_refused)
    format = state.pending_backup != nullptr ? _("cannot backup %s") : _("cannot remove %s");
  error(0, failure, format, quote_arg(state.to_name));
}

// Whether the kernel takes `name` as a path: shorter than PATH_MAX with its
// terminating zero.  Counted by hand, for the same reason as above.
bool fits_a_path(const char *name) {
  for (std::size_t i = 0; i < PATH_MAX; ++i)
    if (name[i] == '\0') return true;
  return false;
}

// Calls `each(name)` for every entry but "." and ".." of the directory open
// as `fd`, read with the kernel's own call into a buffer on the stack: a
// run that ends for want of memory still removes what it made.  0, or -1
// with errno.
template <typename visitor>
int for_each_entry(int fd, visitor each) {
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) return got == 0 ? 0 : -1;
    for (ssize_t at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
      at += entry->d_reclen;
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) each(name);
    }
  }
}

// Removes the entry `name` of the directory open as `fd` when it is no
// directory, or an empty one: 0; or -1 with errno, ENOTEMPTY (EEXIST on
// some file systems) for a directory that holds something.
int remove_entry(int fd, const char *name) {
  if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return -1;
  return unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

bool holds_something(int failure) {
  return failure == ENOTEMPTY || failure == EEXIST;
}

// What emptying a directory has met so far.
struct emptying {
  int top;              // the directory being emptied
  unsigned long moved;  // names given to directories moved into it
  int failure;          // the first failure, 0 while none
  bool changed;         // something was removed or moved in this pass
  void failed() {
    if (failure == 0) failure = errno;
  }
};

// Moves the directory `name` of `fd` into the top directory, under a name
// of its own there: 0, or -1 with errno.  Everything there is to go, so a
// name that holds an empty directory may be taken over.
int move_to_top(emptying &work, int fd, const char *name) {
  char moved[3 * sizeof work.moved + 1];
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(moved, sizeof moved, "%lu", work.moved++);
    if (renameat(fd, name, work.top, moved) == 0) return 0;
    if (!holds_something(errno) && errno != ENOTDIR) return -1;
  }
  return -1;
}

// Empties the directory `name` of the top directory, one level below it:
// what is in it is removed, and the directories in it that hold something
// are moved up into the top, to be emptied there in turn.
void empty_below_top(emptying &work, const char *name) {
  // Entered only after its removal was refused for what it holds: the
  // kernel refuses to remove a mount point for being one, so no other
  // file system is ever entered.
  owned_fd inner(openat(work.top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.valid()) {
    work.failed();
    return;
  }
  const int fd = inner.get();
  const int listed = for_each_entry(fd, [&](const char *entry) {
    if (remove_entry(fd, entry) == 0 ||
        (holds_something(errno) && move_to_top(work, fd, entry) == 0))
      work.changed = true;
    else
      work.failed();
  });
  if (listed != 0) work.failed();
}

// Removes everything in the directory open as `fd`: 0, or -1 with errno.
// What a program left in a directory of the replacement's own is its to
// remove, at any depth, though never through a link or on another file
// system.  Without recursion, and with a few descriptors at a time: a
// directory found below the top is emptied there, and what it holds that
// is not empty is moved up into the top.  Each pass lists the top through
// a descriptor opened for it: some file systems do not show a descriptor
// the entries made after it was opened.
int empty_directory(int fd) {
  emptying work{fd, 0, 0, true};
  while (work.changed) {
    work.changed = false;
    work.failure = 0;
    bool found = false;
    owned_fd listing(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return -1;
    const int listed = for_each_entry(listing.get(), [&](const char *name) {
      found = true;
      if (remove_entry(fd, name) == 0) {
        work.changed = true;
        return;
      }
      if (!holds_something(errno)) {
        work.failed();
        return;
      }
      empty_below_top(work, name);
      if (remove_entry(fd, name) == 0)
        work.changed = true;
      else if (!holds_something(errno))
        work.failed();
    });
    if (listed != 0) work.failed();
    if (!found && work.failure == 0) return 0;
  }
  errno = work.failure != 0 ? work.failure : ENOTEMPTY;
  return -1;
}

}  // namespace

pending_replacement::~pending_replacement() {
  discard();
}

void pending_replacement::forget() {
  release_at_exit(this);
  // Before the directory's descriptor may be closed: the handler names
  // what it removes through it.
  if (held_) stop_removes_nothing();
  held_ = false;
  placed_ = false;
  leave_leftovers_ = false;
  backup_left_ = false;
  backup_made_ = false;
  backup_.reset();
  private_name_.reset();
  directory_.reset();
}

void pending_replacement::report_leftover(const char *name) const {
  ::report_leftover(to_name_, static_cast<std::size_t>(last_ - to_name_), name);
}

int pending_replacement::remove_private_directory() {
  const int directory = directory_.fd();
  // Removed by name only while the name still leads to it: another user
  // who may write the directory can put a directory of his own under the
  // name at any moment, and that one is his to remove.  What is in it is
  // the replacement's in any case.
  auto named = [&](struct stat &there) {
    return fstatat(directory, private_directory_, &there, AT_SYMLINK_NOFOLLOW) != 0
               ? (errno == ENOENT ? 0 : -1)
               : same_inode(there, private_status_);
  };
  struct stat there;
  int failure = 0;
  const int ours = named(there);
  if (ours < 0) failure = errno;
  if (ours <= 0 || unlinkat(directory, private_directory_, AT_REMOVEDIR) != 0) {
    // Emptied first when it holds something, which is then removed; it
    // is emptied when it cannot be removed too.
    const bool full = ours > 0 && holds_something(errno);
    if (ours > 0 && !full) failure = errno;
    const int emptied = empty_directory(private_fd_);
    if (full && (emptied != 0 || unlinkat(directory, private_directory_, AT_REMOVEDIR) != 0))
      failure = errno;
  }
  close(private_fd_);
  private_fd_ = -1;
  // Reported while the name still leads to it, or may: it is then what is
  // left.
  if (failure == 0 || named(there) == 0) return 0;
  errno = failure;
  report_leftover(private_directory_);
  return 1;
}

int pending_replacement::remove_leftovers() {
  int result = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (named_ && !placed_ && private_fd_ < 0 && unlinkat(directory_.fd(), temp_name_, 0) != 0 &&
      errno != ENOENT) {
    report_leftover(temp_name_);
    result = 1;
  }
  named_ = false;
  if (private_fd_ >= 0 && leave_leftovers_) {
    close(private_fd_);
    private_fd_ = -1;
  }
  if (private_fd_ >= 0) result |= remove_private_directory();
  forget();
  return result;
}

void pending_replacement::discard() {
  remove_leftovers();
}

int pending_replacement::take_back() {
  int fd = openat(private_fd_, private_name_.get(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  int failure = 0;
  if (fstat(fd, &status) != 0)
    failure = errno;
  else if (!S_ISREG(status.st_mode))
    failure = EINVAL;
  else if (status.st_uid != geteuid() || status.st_nlink != 1)
    failure = EPERM;
  if (failure != 0) {
    close(fd);
    errno = failure;
    return -1;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  status_ = status;
  return 0;
}

// Whether the destination already is the file the program left and the
// caller finished, as it is now.
bool pending_replacement::destination_unchanged() const {
  if (!dest_existed_ || fd_ < 0) return false;
  struct stat mine, dest;
  if (fstat(fd_, &mine) != 0 || fstatat(directory_.fd(), last_, &dest, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const finished_file as_finished{mine.st_mode & 07777, mine.st_uid, mine.st_gid,
                                  compare_at_commit_->source_times};
  return destination_is_unchanged(directory_.fd(), last_, dest, as_finished, mine.st_mtim, fd_,
                                  mine);
}

int pending_replacement::commit(bool flush) {
  if (!held_) return 1;
  if (compare_at_commit_ != nullptr && destination_unchanged()) {
    discard();
    return 0;
  }
  flush_ = flush;
  int result;
  {
    // The moves are never split by a stop signal: one that comes meanwhile
    // ends the run once they are done, and finds the file in place or not.
    const stop_signals_deferred deferred;
    result = put_in_place();
    // In place, or what is left under the file's name is the old file.
    if (placed_ && (private_fd_ < 0 || leave_leftovers_)) stop_removes_nothing();
  }
  if (result == 0 || placed_) {
    // Announced only when it went as asked; in place in any case, it is
    // the file this run made.
    if (co_->announce_actions && !leave_leftovers_ && !backup_left_)
      announce_copy(from_name_, to_name_, backup_made_ ? backup_.get() : nullptr);
    if (is_argument_) note_entry(co_->dest_table, to_name_, &status_);
  } else {
    // A source whose copy failed is neither linked to later nor taken for
    // a loop.
    forget_copy(source_status_.st_ino, source_status_.st_dev);
  }
  return remove_leftovers() != 0 ? 1 : result;
}

int pending_replacement::create(const entry_state &state) {
  const int directory = directory_.fd();
  if (state.request != nullptr && state.request->for_a_program) {
    catch_stop_signals();
    return create_private(directory);
  }
  if (!dest_existed_ && unnamed_files_usable()) {
    fd_ = openat(directory, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd_ >= 0) {
      if (unnamed_file_linkable(fd_, directory)) return 0;
      // It could never take the destination's name; nothing of it stays.
      close(fd_);
      fd_ = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // File systems without unnamed files refuse them; older kernels
      // take the flag for O_DIRECTORY.
      return -1;
    }
  }
  catch_stop_signals();
  fd_ = create_temporary_file(directory, temp_name_);
  if (fd_ < 0) return -1;
  named_ = true;
  return 0;
}

int pending_replacement::create_private(int directory) {
  if (create_temporary_directory(directory, private_directory_) != 0) return -1;
  // Made under a name in a directory others may write: it must be the
  // process's own, entered by nobody else, before anything is put in it.
  // In a set-group-ID directory it has that bit and the directory's group
  // too, and so gives the file the group a new file gets there.
  int fd = openat(directory, private_directory_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  if (failure == 0 && fstat(fd, &private_status_) != 0) failure = errno;
  const bool anothers = failure == 0 && private_status_.st_uid != geteuid();
  if (failure == 0 &&
      (anothers || (private_status_.st_mode & (S_IFMT | 07777) & ~S_ISGID) != (S_IFDIR | S_IRWXU)))
    failure = EPERM;
  if (failure != 0) {
    if (fd >= 0) close(fd);
    // Another user's directory (which the process may not even open), a
    // link or a file (which the open refuses as no directory) under the
    // name now is not the directory just made; anything else goes if it is
    // empty.
    const bool not_made_here = anothers || failure == EACCES || failure == ENOTDIR;
    if (!not_made_here && unlinkat(directory, private_directory_, AT_REMOVEDIR) != 0 &&
        errno != ENOENT && !holds_something(errno))
      report_leftover(private_directory_);
    errno = failure;
    return -1;
  }
  private_fd_ = fd;
  // The file takes the destination's own last name there, which is what
  // the program's messages then show.
  std::size_t length = length_without_trailing_slashes(last_);
  if (length == 0) length = 1;
  auto *name = static_cast<char *>(alloc_or_die(length + 1));
  copy_name_prefix(name, last_, length);
  private_name_.reset(name);
  fd_ = openat(private_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               S_IRUSR | S_IWUSR);
  return fd_ >= 0 ? 0 : -1;
}

void pending_replacement::guard_leftovers(bool status_known) {
  if (private_fd_ >= 0)
    stop_removes_directory(directory_.fd(), private_directory_, private_status_);
  else if (named_)
    stop_removes_file(directory_.fd(), temp_name_, status_known ? &status_ : nullptr);
}

int pending_replacement::give_temporary_name(int fd) {
  catch_stop_signals();
  const stop_signals_deferred deferred;
  if (link_under_temporary_name(fd, directory_.fd(), temp_name_) != 0) return -1;
  named_ = true;
  stop_removes_file(directory_.fd(), temp_name_, &status_);
  return 0;
}

int pending_replacement::name_for_attributes(char (&path)[PATH_MAX]) {
  if (private_fd_ < 0 && !named_ && give_temporary_name(fd_) != 0) return -1;
  const std::size_t directory_length = static_cast<std::size_t>(last_ - to_name_);
  return private_fd_ >= 0 ? path_beside(path, to_name_, directory_length, private_directory_,
                                        private_name_.get())
                          : path_beside(path, to_name_, directory_length, temp_name_);
}

int pending_replacement::make(entry_state &state, int src, const struct stat &src_status) {
  co_ = state.co;
  from_name_ = state.from_name;
  to_name_ = state.to_name;
  last_ = state.last_name;
  is_argument_ = state.is_argument;
  dest_existed_ = state.dest_existed;
  source_status_ = state.source_status;
  flush_ = false;
  // -C for a file a program is to rewrite: only then can it be compared.
  compare_at_commit_ = state.request != nullptr && state.request->for_a_program
                           ? state.request->unchanged_if
                           : nullptr;
  held_ = true;
  hold_until_exit(this);

  int failure = reach_destination_directory(state) == 0 ? 0 : errno;
  int unexamined = 0;
  if (failure == 0) {
    directory_.take(state.directory);
    // A stop signal waits until its handler knows what has been made.
    const stop_signals_deferred deferred;
    if (create(state) != 0)
      failure = errno;
    else if (fstat(fd_, &status_) != 0)
      unexamined = errno;
    guard_leftovers(unexamined == 0);
  }
  if (failure != 0) {
    report_unmakeable(state, failure);
    return 1;
  }
  backup_ = std::move(state.pending_backup);
  backup_numbered_ = state.backup_numbered;

  if (unexamined != 0) {
    error(0, unexamined, _("cannot fstat %s"), quote_arg(to_name_));
    return 1;
  }
  if (copy_file_data(src, src_status, fd_, status_, from_name_, to_name_, co_) != 0) return 1;

  // The file is new whatever stood under the destination's name.
  state.dest_is_new = 1;
  state.dest_status = status_;
  // Lists of permissions and extended attributes are copied by name; the
  // rest through the descriptor, so that no other file can take the new
  // one's place in between.  Never the destination's own name: a call by
  // name on a file not yet there finds nothing, or the old file.
  char path[PATH_MAX];
  if ((co_->xattr_name_pattern != nullptr || co_->keep_permissions) &&
      name_for_attributes(path) != 0) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
    return 1;
  }
  state.work_name = path;
  state.work_fd = fd_;
  int kept = keep_attributes_of(state);
  state.work_name = nullptr;
  state.work_fd = -1;
  if (kept != 0) return 1;

  if (private_fd_ >= 0) {
    // A program is to rewrite the file next: what was written must have
    // reached it, and a file system may report a lost write only when the
    // file is closed.
    const int data = fd_;
    fd_ = -1;
    if (close_reporting(data, to_name_) != 0) return 1;
  }
  return 0;
}

int pending_replacement::link_new_file() {
  const int directory = directory_.fd();
  // A file whose data may be lost must not stand under the destination's
  // name even for a moment: the descriptor the data went through is
  // closed first, and the file linked through a second one.
  int second = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
    return 1;
  }
  const int data = fd_;
  fd_ = second;
  if (close_reporting(data, to_name_) != 0) return 1;
  if (link_unnamed(second, directory, last_) != 0) {
    if (errno == EEXIST) {
      // The name has been taken since it was examined: the file gets a
      // temporary name, to replace what is there as any existing
      // destination.
      if (give_temporary_name(second) == 0) return 2;
    }
    error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
    return 1;
  }
  placed_ = true;
  fd_ = -1;
  if (close_reporting(second, to_name_) != 0) {
    // Nothing was written through it, but a failure is a failure: the file
    // was not there before, and it goes again.
    if (unlinkat(directory, last_, 0) != 0) report_leftover(last_);
    placed_ = false;
    return 1;
  }
  return 0;
}

int pending_replacement::flush_directory() {
  if (!flush_) return 0;
  owned_fd directory(openat(directory_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid() && fsync(directory.get()) == 0) return 0;
  error(0, errno, _("cannot synchronize the directory of %s; its new name may not survive a crash"),
        quote_arg(to_name_));
  return 1;
}

int pending_replacement::put_in_place() {
  if (flush_ && fd_ >= 0 && fsync(fd_) != 0) {
    error(0, errno, _("cannot synchronize %s"), quote_arg(to_name_));
    return 1;
  }
  if (!named_ && private_fd_ < 0) {
    const int linked = link_new_file();
    if (linked != 2) return linked == 0 ? flush_directory() : 1;
  }
  if (fd_ >= 0) {
    const int data = fd_;
    fd_ = -1;
    if (close_reporting(data, to_name_) != 0) return 1;
  }
  const int directory = directory_.fd();
  const int from_directory = private_fd_ >= 0 ? private_fd_ : directory;
  const char *from = private_fd_ >= 0 ? private_name_.get() : temp_name_;
  const backup_site site{directory, to_name_, static_cast<std::size_t>(last_ - to_name_)};
  if (backup_ != nullptr) {
    const replace_outcome replaced =
        replace_with_backup(site, from_directory, from, backup_, backup_numbered_, dest_existed_,
                            co_->announce_actions, &backup_made_);
    if (replaced == replace_outcome::refused) return 1;
    if (replaced == replace_outcome::left_reported) {
      // In place, but the old file could neither take its backup name nor
      // its own back: it is left under the name reported.
      placed_ = true;
      backup_left_ = true;
      return 1;
    }
    if (replaced == replace_outcome::left_displaced) {
      // In place, but what it displaced could not be named or removed: it
      // stays where the new file was.
      placed_ = true;
      leave_leftovers_ = true;
      report_leftover(private_fd_ >= 0 ? private_directory_ : temp_name_);
      return 1;
    }
  } else if (rename_into_place(site, from_directory, from, dest_existed_) !=
             replace_outcome::replaced) {
    return 1;
  }
  placed_ = true;
  return flush_directory();
}

namespace {

// For an entry replaced by rename whose caller asked for it: whether the
// destination already is the file that would be made, decided from the
// open source and the destination alone.
bool leave_unchanged(entry_state &state, int src, const struct stat &src_status) {
  return state.dest_existed && !state.dest_is_link &&
         destination_is_unchanged(state.directory.fd(), state.last_name, state.dest_status,
                                  *state.request->unchanged_if,
                                  to_microseconds(state.source_status.st_mtim), src, src_status);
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

int make_replacement(entry_state &state) {
  struct stat src_status;
  owned_fd src(open_examined_source(state.from_name, &state.source_status, &src_status));
  if (!src.valid()) return failure_ending(state);
  // -C from the source, unless a program is to rewrite the file: then it
  // is compared at commit.
  if (state.request != nullptr && state.request->unchanged_if != nullptr &&
      !state.request->for_a_program && leave_unchanged(state, src.get(), src_status)) {
    // Left alone, it is still the file this run has made of the source: a
    // later source for the same name is refused as after a replacement.
    if (state.is_argument) note_entry(state.co->dest_table, state.to_name, &state.dest_status);
    return close_reporting(src.release(), state.from_name) == 0 ? 0 : 1;
  }

  pending_replacement own;
  pending_replacement &file = state.pending != nullptr ? *state.pending : own;
  int result = file.make(state, src.get(), src_status);
  if (close_reporting(src.release(), state.from_name) != 0) result = 1;
  if (result != 0) {
    file.discard();
    return failure_ending(state);
  }
  // The caller finishes the file and commits it.
  if (state.pending != nullptr) return 0;
  return file.commit(false);
}

int prepare_replacement(const char *from_name, const struct stat *examined, const char *to_name,
                        const copy_settings *co, const replacement_request &request,
                        pending_replacement *file) {
  int nested_in_self;
  return copy_one_entry(from_name, to_name, 0, 0, nullptr, co, 1, &nested_in_self, nullptr,
                        examined, &request, file);
}
