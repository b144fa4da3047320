// create_directory_path: every missing directory of a path, made one
// component at a time from inside its parent.
#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dirpath/dirpath.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/owned_text.h"
#include "support/quote.h"
#include "support/working_dir.h"

namespace {

// Paths and depths up to these sizes are handled in automatic storage;
// longer ones (install accepts arguments of any length) take one heap block
// each, allocated before anything is changed.
constexpr std::size_t stack_path_bytes = 4096;
constexpr std::size_t stack_reprotect_entries = 128;

// Storage of T[count] on the stack when it fits `inline_count`, else on
// the heap.
template <typename T, std::size_t inline_count>
class bounded_buffer {
 public:
  explicit bounded_buffer(std::size_t count) {
    if (count > inline_count) heap_.reset(static_cast<T *>(alloc_or_die(count * sizeof(T))));
  }
  T *get() { return heap_ ? heap_.get() : inline_; }

 private:
  T inline_[inline_count];
  std::unique_ptr<T, free_deleter> heap_;
};

bool ids_requested(uid_t owner, gid_t group) {
  return owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1);
}

// The path exists: give it its mode (and owner and group), create nothing.
int adjust_existing(const char *path, const struct stat &st, mode_t mode, uid_t owner,
                    gid_t group) {
  if (!S_ISDIR(st.st_mode)) {
    error(0, 0, _("%s exists but is not a directory"), quote_arg(path));
    return 1;
  }
  int result = 0;
  if (ids_requested(owner, group) && chown(path, owner, group) != 0) {
    error(0, errno, _("cannot change owner and/or group of %s"), quote_arg(path));
    result = 1;
  }
  if (chmod(path, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(path));
    result = 1;
  }
  return result;
}

std::size_t count_slashes(const char *text) {
  std::size_t count = 0;
  for (; *text != '\0'; ++text) count += *text == '/';
  return count;
}

// A directory this run has just made under `name` (`shown` in messages),
// opened without following a link and checked to be a directory of this
// process's user.  Whoever may write its parent could have put something
// else under the name since the mkdir (a link to a file of root's, say);
// the owner, group and mode are given through this descriptor, so they
// reach the directory that was made or nothing.  An O_PATH descriptor, or
// -1 after a reported refusal.
int open_made_directory(const char *name, const char *shown) {
  owned_fd fd(openat(AT_FDCWD, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    // Nothing there, a link or no directory: the name was taken from it.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      error(0, errno, _("cannot access %s"), quote_arg(shown));
      return -1;
    }
  } else if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    return fd.release();
  }
  error(0, 0, _("directory %s was replaced while being created"), quote_arg(shown));
  return -1;
}

// fchmod takes no O_PATH descriptor.  The directory reopened through it
// (".") is the same one, reached by no name anyone could change; where its
// bits deny that, /proc/self/fd leads to it just as surely.  0, or -1 with
// errno.
int change_directory_mode(int fd, mode_t mode) {
  owned_fd opened(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.valid()) return fchmod(opened.get(), mode);
  char path[sizeof "/proc/self/fd/" + 3 * sizeof fd];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return chmod(path, mode);
}

int change_directory_ids(int fd, uid_t owner, gid_t group) {
  return fchownat(fd, "", owner, group, AT_EMPTY_PATH);
}

// The last directory of the path, found there (`fd` -1: by `name`, as any
// existing path) or made now (through `fd`): its owner, group and mode.
// `shown` is what messages show.  0, or 1 after a reported failure.
int give_ids_and_mode(const char *name, int fd, const char *shown, mode_t mode, uid_t owner,
                      gid_t group) {
  const bool created = fd >= 0;
  int result = 0;
  if (ids_requested(owner, group) &&
      (created ? change_directory_ids(fd, owner, group) : chown(name, owner, group)) != 0) {
    error(0, errno, _("cannot change owner and/or group of %s"), quote_arg(shown));
    result = 1;
  }
  // mkdir leaves out the set-ID and sticky bits.
  if (!created && chmod(name, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(shown));
    result = 1;
  } else if (created && (mode & ~0777) != 0 && change_directory_mode(fd, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(shown));
    result = 1;
  }
  return result;
}

// fsync of the directory `name`: 0, or -1 with errno.
int flush_directory(const char *name) {
  const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = fsync(fd);
  const int failure = errno;
  close(fd);
  errno = failure;
  return result;
}

// An intermediate directory made 0700, to get its own mode at the end:
// where its name ends in the path, and a descriptor of it.
struct reprotect_entry {
  std::size_t end;
  int fd;
};

// The intermediate directories made 0700 get their mode, deepest first,
// each through its own descriptor.  `path` holds them all; cutting it ever
// shorter for the messages, no slash needs putting back.  0, or 1 after a
// reported failure.
int reprotect_intermediates(char *path, const reprotect_entry *entries, std::size_t count,
                            mode_t intermediate_mode, bool flush) {
  int result = 0;
  while (count > 0) {
    const reprotect_entry &entry = entries[--count];
    path[entry.end] = '\0';
    if (change_directory_mode(entry.fd, intermediate_mode) != 0) {
      error(0, errno, _("cannot change permissions of %s"), quote_arg(path));
      result = 1;
    } else if (flush && flush_directory(path) != 0) {
      // Its mode is the last thing it was given: that must last as well.
      error(0, errno, _("cannot synchronize %s"), quote_arg(path));
      result = 1;
    }
  }
  return result;
}

// What create_directory_path knows while it makes a missing path: set up
// by it, read and updated by each of its steps.
struct path_state {
  // The path with its trailing slashes trimmed; cut after the component in
  // hand while that one is made.
  char *copy;
  char *component;  // the component in hand
  mode_t mode;
  mode_t intermediate_mode;
  uid_t owner;
  gid_t group;
  const char *report;  // null: nothing is reported
  bool change_ids;
  // Intermediate directories are made with their mode at once; else 0700,
  // corrected at the end from `reprotect`, which holds a descriptor of
  // each (closed by close_reprotected).
  bool direct;
  reprotect_entry *reprotect;
  std::size_t reprotect_count;
  // The caller's umask, while intermediate directories are made under none.
  mode_t old_umask;
  // Where the caller was; `changing`: each component is made from inside
  // its parent, else by the whole path from there.
  working_dir_mark *start;
  bool changing;
  // Each directory made, and its parent, reach the disk before the next.
  bool flush;
};

// Intermediate directories get exactly their mode, whatever the caller's
// umask.
void clear_umask(path_state &state) {
  state.old_umask = umask(0);
}

void restore_umask(const path_state &state) {
  umask(state.old_umask);
}

// Working from inside each directory in turn needs a way back: without
// one, the whole path is used from where the caller is.
void enter_path_start(path_state &state) {
  state.changing = remember_working_directory(state.start) == 0;
  if (state.changing && state.copy[0] == '/' && chdir("/") != 0) {
    forget_working_directory(state.start);
    state.changing = false;
  }
}

// Back where the caller was.  0, or 1 after a reported failure.
int return_to_start(path_state &state) {
  if (state.changing && return_to_working_directory(state.start) != 0) {
    error(0, errno, "%s", _("failed to return to initial working directory"));
    return 1;
  }
  forget_working_directory(state.start);
  return 0;
}

void close_reprotected(path_state &state) {
  while (state.reprotect_count > 0) close(state.reprotect[--state.reprotect_count].fd);
}

// Ending on a failure already reported: the caller gets back its umask and
// its working directory.  1.
int fail(path_state &state) {
  restore_umask(state);
  return_to_start(state);
  close_reprotected(state);
  return 1;
}

// With flushing: the directory just made as the component in hand (`name`
// is what the calls use), then its parent, whose new entry names it.  0,
// or 1 after a failure reported naming the new directory, which may not
// survive a crash.
int flush_made_directory(path_state &state, const char *name) {
  if (!state.flush) return 0;
  int flushed = flush_directory(name);
  if (flushed == 0) {
    if (state.changing) {
      flushed = flush_directory(".");
    } else {
      char *end = state.component;
      while (end > state.copy && end[-1] == '/') --end;
      if (end == state.copy) {
        flushed = flush_directory(state.copy[0] == '/' ? "/" : ".");
      } else {
        const char kept = *end;
        *end = '\0';
        flushed = flush_directory(state.copy);
        *end = kept;
      }
    }
  }
  if (flushed == 0) return 0;
  error(0, errno, _("cannot synchronize %s"), quote_arg(state.copy));
  return 1;
}

void skip_slashes(path_state &state) {
  while (*state.component == '/') ++state.component;
}

// Every component before the last.  0, or 1 after a reported failure.
int make_intermediates(path_state &state) {
  const mode_t creation_mode = state.direct ? state.intermediate_mode : 0700;
  char *const copy = state.copy;
  for (char *slash; (slash = std::strchr(state.component, '/')) != nullptr;) {
    *slash = '\0';
    const char *name = state.changing ? state.component : copy;
    bool created;
    if (ensure_directory(name, copy, creation_mode, &created) != 0) return fail(state);
    // One this run made is entered, and given what it needs, only through
    // a descriptor of it; one found there is reached by its name, as the
    // caller wrote it, links included.
    if (created) {
      if (state.report != nullptr) error(0, 0, state.report, quote_arg(copy));
      if (flush_made_directory(state, name) != 0) return fail(state);
    }
    const bool needs_descriptor = state.changing || state.change_ids || !state.direct;
    owned_fd made(created && needs_descriptor ? open_made_directory(name, copy) : -1);
    if (created && needs_descriptor && !made.valid()) return fail(state);
    if (created) {
      if (state.change_ids && change_directory_ids(made.get(), state.owner, state.group) != 0) {
        error(0, errno, _("cannot change owner and/or group of %s"), quote_arg(copy));
        return fail(state);
      }
    }
    if (state.changing &&
        (made.valid() ? fchdir(made.get()) : chdir(state.component)) != 0) {
      error(0, errno, _("cannot chdir to directory %s"), quote_arg(copy));
      return fail(state);
    }
    if (created && !state.direct)
      state.reprotect[state.reprotect_count++] = {static_cast<std::size_t>(slash - copy),
                                                  made.release()};
    *slash = '/';
    state.component = slash + 1;
    skip_slashes(state);
  }
  return 0;
}

// The last component, made under the caller's umask, then the way back and
// the intermediate directories' own mode.  0, or 1 after a reported failure.
int make_last(path_state &state) {
  restore_umask(state);
  const char *name = state.changing ? state.component : state.copy;
  bool created;
  if (ensure_directory(name, state.copy, state.mode, &created) != 0) return fail(state);
  // Found there after all (its status could not be read at the start, or
  // another process made it since): nothing was created, and like any
  // existing path it still gets its mode.
  if (created && state.report != nullptr) error(0, 0, state.report, quote_arg(state.copy));
  int result = 0;
  if (!created) {
    result = give_ids_and_mode(name, -1, state.copy, state.mode, state.owner, state.group);
  } else if (state.change_ids || (state.mode & ~0777) != 0) {
    const owned_fd made(open_made_directory(name, state.copy));
    result = made.valid() ? give_ids_and_mode(name, made.get(), state.copy, state.mode,
                                              state.owner, state.group)
                          : 1;
  }
  if (created && result == 0) result = flush_made_directory(state, name);
  if (return_to_start(state) != 0) {
    close_reprotected(state);
    return 1;
  }
  result |= reprotect_intermediates(state.copy, state.reprotect, state.reprotect_count,
                                    state.intermediate_mode, state.flush);
  close_reprotected(state);
  return result;
}

}  // namespace

int create_directory_path(const char *path, mode_t mode, mode_t intermediate_mode, uid_t owner,
                          gid_t group, const char *report, bool flush) {
  struct stat st;
  if (stat(path, &st) == 0) return adjust_existing(path, st, mode, owner, group);

  const std::size_t path_length = std::strlen(path);
  // Every allocation happens here, before the umask or the working
  // directory is touched, so running out of memory changes nothing.
  bounded_buffer<char, stack_path_bytes> copy_storage(path_length + 1);
  char *const copy = copy_storage.get();
  std::memcpy(copy, path, path_length + 1);
  trim_trailing_slashes(copy);
  // Each intermediate directory ends at its own slash, so the number of
  // slashes bounds the entries.
  bounded_buffer<reprotect_entry, stack_reprotect_entries> reprotect_storage(count_slashes(copy));
  scoped_working_dir_mark start;

  const bool change_ids = ids_requested(owner, group);
  path_state state{
      .copy = copy,
      .component = copy,
      .mode = mode,
      .intermediate_mode = intermediate_mode,
      .owner = owner,
      .group = group,
      .report = report,
      .change_ids = change_ids,
      // A directory made without owner write and search could not be
      // entered or filled; and changing owner or group clears set-ID bits.
      // Such directories are made 0700 and corrected at the end, deepest
      // first.
      .direct =
          (intermediate_mode & 0300) == 0300 && !(change_ids && (intermediate_mode & 07000) != 0),
      .reprotect = reprotect_storage.get(),
      .reprotect_count = 0,
      .old_umask = 0,
      .start = start.get(),
      .changing = false,
      .flush = flush,
  };
  clear_umask(state);
  enter_path_start(state);
  skip_slashes(state);
  if (make_intermediates(state) != 0) return 1;
  return make_last(state);
}
