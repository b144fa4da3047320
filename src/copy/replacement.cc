#include "copy/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Misuse of a replacement is a programming error that must stop the run in
// every build, optimised ones included.
#undef NDEBUG
#include <cassert>

#include "copy/backup_moves.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "copy/copy_tables.h"
#include "copy/directory_emptying.h"
#include "copy/regular_data.h"
#include "copy/replacement_maker.h"
#include "copy/stop_signals.h"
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

// Whether `name` in `directory` holds a directory, or a link to one where
// the settings' status reader follows links: what the engine never
// replaces by a file.
bool holds_a_directory(int directory, const char *name, const copy_settings *co) {
  struct stat there;
  if (fstatat(directory, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(there.st_mode) && co->status_reader != status_nofollow &&
      fstatat(directory, name, &there, 0) != 0)
    return false;
  return S_ISDIR(there.st_mode);
}

}  // namespace

void report_unmakeable(const char *to_name, bool dest_existed, bool backing_up, int failure) {
  const bool removal_refused = failure == EACCES || failure == EPERM || failure == EROFS;
  const char *format = _("cannot create regular file %s");
  if (dest_existed && removal_refused)
    format = backing_up ? _("cannot backup %s") : _("cannot remove %s");
  error(0, failure, format, quote_arg(to_name));
}

pending_replacement::~pending_replacement() {
  discard();
}

void pending_replacement::forget() {
  release_at_exit(this);
  // Before the directory's descriptor may be closed: the handler names
  // what it removes through it.
  if (state_ != state::empty) stop_removes_nothing();
  state_ = state::empty;
  place_ = place::unnamed;
  compare_at_commit_ = nullptr;
  facts_ = nullptr;
  backup_made_ = false;
  backup_.reset();
  file_name_.reset();
  directory_.reset();
}

void pending_replacement::report_leftover(const char *name) const {
  ::report_leftover(to_name_, static_cast<std::size_t>(last_ - to_name_), name);
}

int pending_replacement::remove_own_directory() {
  const int directory = directory_.fd();
  // Removed by name only while the name still leads to it: another user
  // who may write the directory can put a directory of his own under the
  // name at any moment, and that one is his to remove.  What is in it is
  // the replacement's in any case.
  auto named = [&](struct stat &there) {
    return fstatat(directory, own_name_, &there, AT_SYMLINK_NOFOLLOW) != 0
               ? (errno == ENOENT ? 0 : -1)
               : same_inode(there, own_status_);
  };
  struct stat there;
  int failure = 0;
  const int ours = named(there);
  if (ours < 0) failure = errno;
  if (ours <= 0 || unlinkat(directory, own_name_, AT_REMOVEDIR) != 0) {
    // Emptied first when it holds something, which is then removed; it
    // is emptied when it cannot be removed too.
    const bool full = ours > 0 && holds_something(errno);
    if (ours > 0 && !full) failure = errno;
    const int emptied = empty_directory(own_fd_);
    if (full && (emptied != 0 || unlinkat(directory, own_name_, AT_REMOVEDIR) != 0))
      failure = errno;
  }
  close(own_fd_);
  own_fd_ = -1;
  // Reported while the name still leads to it, or may: it is then what is
  // left.
  if (failure == 0 || named(there) == 0) return 0;
  errno = failure;
  report_leftover(own_name_);
  return 1;
}

// Everything made for the file goes, but what the replacement displaced
// when `keep_displaced`, which stays in the file's own directory: 0, or 1
// after reporting what is left.
int pending_replacement::remove_leftovers(bool keep_displaced) {
  int result = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (place_ == place::temporary_name && state_ != state::placed &&
      unlinkat(directory_.fd(), temp_name_, 0) != 0 && errno != ENOENT) {
    report_leftover(temp_name_);
    result = 1;
  }
  if (place_ == place::own_directory) {
    if (keep_displaced) {
      close(own_fd_);
      own_fd_ = -1;
    } else {
      result |= remove_own_directory();
    }
  }
  forget();
  return result;
}

void pending_replacement::discard() {
  remove_leftovers(false);
}

int pending_replacement::take_back() {
  assert(state_ == state::lent);
  int fd =
      openat(own_fd_, file_name_.get(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  fd_ = fd;
  status_ = status;
  state_ = state::open;
  return 0;
}

// Whether the destination already is the file the program left and the
// caller finished, as it is now; *dest: its status.
bool pending_replacement::destination_unchanged(struct stat *dest) const {
  if (!dest_existed_ || fd_ < 0) return false;
  struct stat mine;
  if (fstat(fd_, &mine) != 0 || fstatat(directory_.fd(), last_, dest, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const finished_file as_finished{mine.st_mode & 07777, mine.st_uid, mine.st_gid,
                                  compare_at_commit_->source_times};
  return destination_is_unchanged(directory_.fd(), last_, *dest, as_finished, mine.st_mtim, fd_,
                                  mine);
}

int pending_replacement::commit(bool flush) {
  assert(state_ == state::open);
  struct stat dest;
  if (compare_at_commit_ != nullptr && destination_unchanged(&dest)) {
    // Left alone, it is still the file this run has made of the source: a
    // later source for the same name is refused as after a replacement.
    if (is_argument_) note_entry(co_->dest_table, to_name_, &dest);
    discard();
    return 0;
  }
  replace_outcome outcome;
  int result;
  {
    // The moves are never split by a stop signal: one that comes meanwhile
    // ends the run once they are done, and finds the file in place or not.
    const stop_signals_deferred deferred;
    outcome = put_in_place(flush);
    result = outcome != replace_outcome::replaced ? 1 : flush ? flush_directory() : 0;
    // In place, or what is left under the file's name is the old file.
    if (state_ == state::placed &&
        (place_ != place::own_directory || outcome == replace_outcome::left_displaced))
      stop_removes_nothing();
  }
  if (state_ == state::placed) {
    // Announced only when it went as asked; in place in any case, it is
    // the file this run made.
    if (co_->announce_actions && outcome == replace_outcome::replaced)
      announce_copy(from_name_, to_name_, backup_made_ ? backup_.get() : nullptr);
    if (is_argument_) note_entry(co_->dest_table, to_name_, &status_);
  } else {
    // A source whose copy failed is neither linked to later nor taken for
    // a loop.
    forget_copy(source_status_.st_ino, source_status_.st_dev);
  }
  return remove_leftovers(outcome == replace_outcome::left_displaced) != 0 ? 1 : result;
}

// The file in the destination's directory, without a name or under a
// temporary one: 0, or -1 with errno.
int pending_replacement::create_file() {
  const int directory = directory_.fd();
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
  place_ = place::temporary_name;
  return 0;
}

// The file inside a directory of its own: 0, or -1 with errno (what is
// left of a directory that could not be removed again is reported).
int pending_replacement::create_in_own_directory() {
  catch_stop_signals();
  const int directory = directory_.fd();
  if (create_temporary_directory(directory, own_name_) != 0) return -1;
  // Made under a name in a directory others may write: it must be the
  // process's own, entered by nobody else, before anything is put in it.
  // In a set-group-ID directory it has that bit and the directory's group
  // too, and so gives the file the group a new file gets there.
  int fd = openat(directory, own_name_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  if (failure == 0 && fstat(fd, &own_status_) != 0) failure = errno;
  const bool anothers = failure == 0 && own_status_.st_uid != geteuid();
  if (failure == 0 &&
      (anothers || (own_status_.st_mode & (S_IFMT | 07777) & ~S_ISGID) != (S_IFDIR | S_IRWXU)))
    failure = EPERM;
  if (failure != 0) {
    if (fd >= 0) close(fd);
    // Another user's directory (which the process may not even open), a
    // link or a file (which the open refuses as no directory) under the
    // name now is not the directory just made; anything else goes if it is
    // empty.
    const bool not_made_here = anothers || failure == EACCES || failure == ENOTDIR;
    if (!not_made_here && unlinkat(directory, own_name_, AT_REMOVEDIR) != 0 && errno != ENOENT &&
        !holds_something(errno))
      report_leftover(own_name_);
    errno = failure;
    return -1;
  }
  own_fd_ = fd;
  place_ = place::own_directory;
  // The file takes the destination's own last name there, which is what
  // the program's messages then show.
  std::size_t length = length_without_trailing_slashes(last_);
  if (length == 0) length = 1;
  auto *name = static_cast<char *>(alloc_or_die(length + 1));
  copy_name_prefix(name, last_, length);
  file_name_.reset(name);
  fd_ = openat(own_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               S_IRUSR | S_IWUSR);
  return fd_ >= 0 ? 0 : -1;
}

void pending_replacement::guard_leftovers(bool status_known) {
  if (place_ == place::own_directory)
    stop_removes_directory(directory_.fd(), own_name_, own_status_);
  else if (place_ == place::temporary_name)
    stop_removes_file(directory_.fd(), temp_name_, status_known ? &status_ : nullptr);
}

int pending_replacement::give_temporary_name(int fd) {
  catch_stop_signals();
  const stop_signals_deferred deferred;
  if (link_under_temporary_name(fd, directory_.fd(), temp_name_) != 0) return -1;
  place_ = place::temporary_name;
  stop_removes_file(directory_.fd(), temp_name_, &status_);
  return 0;
}

// A file without a name takes the destination's name by a link, which
// never replaces anything: 0, placed; or 0 still open, under a temporary
// name, when the name has been taken since it was examined; or 1 after a
// reported failure.
int pending_replacement::link_new_file() {
  const int directory = directory_.fd();
  // A file whose data may be lost must not stand under the destination's
  // name even for a moment: where a file system may report that only when
  // the file is closed, the descriptor the data went through is closed
  // first, and the file linked through a second one.
  int second = fd_;
  directory_facts for_this_file;
  if (lost_writes_at_close(directory, facts_ != nullptr ? *facts_ : for_this_file)) {
    second = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
      error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
      return 1;
    }
    const int data = fd_;
    fd_ = second;
    if (close_reporting(data, to_name_) != 0) return 1;
  }
  if (link_unnamed(second, directory, last_) != 0) {
    if (errno == EEXIST) {
      // The name has been taken since it was examined: the file gets a
      // temporary name, to replace what is there as any existing
      // destination (backed up as one, when backups are asked for).
      if (give_temporary_name(second) == 0) return 0;
    }
    error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
    return 1;
  }
  fd_ = -1;
  if (close_reporting(second, to_name_) != 0) {
    // Nothing was written through it, but a failure is a failure: the file
    // was not there before, and it goes again.
    if (unlinkat(directory, last_, 0) != 0) report_leftover(last_);
    return 1;
  }
  state_ = state::placed;
  return 0;
}

int pending_replacement::flush_directory() {
  owned_fd directory(openat(directory_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid() && fsync(directory.get()) == 0) return 0;
  error(0, errno, _("cannot synchronize the directory of %s; its new name may not survive a crash"),
        quote_arg(to_name_));
  return 1;
}

// What took a name found free is an existing destination now: refused
// as one if it is a directory, else given a backup name chosen from the
// backups there now, and replaced as any existing destination.  0, or 1
// after a reported failure.
int pending_replacement::back_up_what_took_the_name() {
  const int directory = directory_.fd();
  if (holds_a_directory(directory, last_, co_)) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_arg(to_name_));
    return 1;
  }
  const backup_site site{directory, to_name_, static_cast<std::size_t>(last_ - to_name_)};
  if (choose_backup_name(co_, site, true, from_name_, source_status_, true, backup_,
                         &backup_numbered_) != 0)
    return 1;
  dest_existed_ = true;
  return 0;
}

replace_outcome pending_replacement::put_in_place(bool flush) {
  if (flush && fd_ >= 0 && fsync(fd_) != 0) {
    error(0, errno, _("cannot synchronize %s"), quote_arg(to_name_));
    return replace_outcome::refused;
  }
  // A name found free may have been taken since by another process
  // (another run installing the same destination, say).  With backups the
  // file takes it only while it is still free, by the link of a file
  // without a name or by a move that replaces nothing; else what took it
  // is backed up as a destination found there would have been, and no
  // version is lost.
  const bool backups = co_->backup_type != backup_type::none;
  bool taken = false;
  if (place_ == place::unnamed) {
    if (link_new_file() != 0) return replace_outcome::refused;
    if (state_ == state::placed) return replace_outcome::replaced;
    // The name was taken: the file, under a temporary name now, replaces
    // what is there as any existing destination.
    taken = true;
  }
  if (fd_ >= 0) {
    const int data = fd_;
    fd_ = -1;
    if (close_reporting(data, to_name_) != 0) return replace_outcome::refused;
  }
  const int directory = directory_.fd();
  const bool own = place_ == place::own_directory;
  const int from_directory = own ? own_fd_ : directory;
  const char *from = own ? file_name_.get() : temp_name_;
  if (backups && !dest_existed_ && !taken) {
    if (move_without_replacing(from_directory, from, directory, last_) == 0) {
      state_ = state::placed;
      return replace_outcome::replaced;
    }
    if (errno != EEXIST) {
      error(0, errno, _("cannot create regular file %s"), quote_arg(to_name_));
      return replace_outcome::refused;
    }
    taken = true;
  }
  if (backups && taken && back_up_what_took_the_name() != 0) return replace_outcome::refused;
  const backup_site site{directory, to_name_, static_cast<std::size_t>(last_ - to_name_)};
  const replace_outcome outcome =
      backup_ != nullptr
          ? replace_with_backup(site, from_directory, from, backup_, backup_numbered_,
                                dest_existed_, co_->announce_actions, &backup_made_)
          : rename_into_place(site, from_directory, from, dest_existed_);
  // In place but for left_reported, where the old file could neither take
  // its backup name nor its own back, and is left under the name reported;
  // and left_displaced, where what it displaced could not be named or
  // removed, and stays where the new file was.
  if (outcome != replace_outcome::refused) state_ = state::placed;
  if (outcome == replace_outcome::left_displaced) report_leftover(own ? own_name_ : temp_name_);
  return outcome;
}

int replacement_maker::create(const replacement_target &target, destination_directory &directory,
                              owned_text backup, bool backup_numbered) {
  pending_replacement &file = file_;
  assert(file.state_ == pending_replacement::state::empty);
  file.co_ = target.co;
  file.from_name_ = target.from_name;
  file.to_name_ = target.to_name;
  file.last_ = target.last_name;
  file.is_argument_ = target.is_argument;
  file.dest_existed_ = target.dest_existed;
  file.source_status_ = target.source_status;
  file.compare_at_commit_ = target.compare_at_commit;
  file.directory_.take(directory);
  file.facts_ = target.facts;
  file.backup_ = std::move(backup);
  file.backup_numbered_ = backup_numbered;
  file.state_ = pending_replacement::state::open;
  hold_until_exit(&file);

  int failure = 0;
  int unexamined = 0;
  {
    // A stop signal waits until its handler knows what has been made.
    const stop_signals_deferred deferred;
    if ((target.for_a_program ? file.create_in_own_directory() : file.create_file()) != 0)
      failure = errno;
    else if (fstat(file.fd_, &file.status_) != 0)
      unexamined = errno;
    file.guard_leftovers(unexamined == 0);
  }
  if (failure != 0) {
    report_unmakeable(file.to_name_, file.dest_existed_, file.backup_ != nullptr, failure);
    return 1;
  }
  if (unexamined != 0) {
    error(0, unexamined, _("cannot fstat %s"), quote_arg(file.to_name_));
    return 1;
  }
  return 0;
}

int replacement_maker::name_for_attributes(char (&path)[PATH_MAX]) {
  pending_replacement &file = file_;
  assert(file.state_ == pending_replacement::state::open);
  using place = pending_replacement::place;
  if (file.place_ == place::unnamed && file.give_temporary_name(file.fd_) != 0) return -1;
  const std::size_t directory_length = static_cast<std::size_t>(file.last_ - file.to_name_);
  return file.place_ == place::own_directory
             ? path_beside(path, file.to_name_, directory_length, file.own_name_,
                           file.file_name_.get())
             : path_beside(path, file.to_name_, directory_length, file.temp_name_);
}

int replacement_maker::lend_to_program() {
  pending_replacement &file = file_;
  assert(file.state_ == pending_replacement::state::open &&
         file.place_ == pending_replacement::place::own_directory);
  const int data = file.fd_;
  file.fd_ = -1;
  file.state_ = pending_replacement::state::lent;
  return close_reporting(data, file.to_name_) != 0 ? 1 : 0;
}

int prepare_replacement(const char *from_name, const struct stat *examined, const char *to_name,
                        const copy_settings *co, const replacement_request &request,
                        pending_replacement *file) {
  int nested_in_self;
  return copy_one_entry(from_name, to_name, 0, 0, nullptr, co, 1, &nested_in_self, nullptr,
                        examined, &request, file);
}
