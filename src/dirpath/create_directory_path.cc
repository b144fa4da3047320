// create_directory_path: every missing directory of a path, made one
// component at a time from inside its parent.
#include <error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dirpath/dirpath.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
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

// The last directory of the path, made (`created`) or found there: its
// owner, group and mode.  `name` is what the calls use, `shown` what
// messages show.  0, or 1 after a reported failure.
int give_ids_and_mode(const char *name, const char *shown, bool created, mode_t mode, uid_t owner,
                      gid_t group) {
  int result = 0;
  if (ids_requested(owner, group) && chown(name, owner, group) != 0) {
    error(0, errno, _("cannot change owner and/or group of %s"), quote_arg(shown));
    result = 1;
  }
  // mkdir leaves out the set-ID and sticky bits.
  if ((!created || (mode & ~0777) != 0) && chmod(name, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(shown));
    result = 1;
  }
  return result;
}

// The intermediate directories made 0700 get their mode, deepest first, so
// each parent is still searchable while its child is corrected.  `path`
// holds them all; `ends` are the offsets of their ends.  Cutting ever
// shorter, no slash needs putting back.  0, or 1 after a reported failure.
int reprotect_intermediates(char *path, const std::size_t *ends, std::size_t count,
                            mode_t intermediate_mode) {
  int result = 0;
  while (count > 0) {
    path[ends[--count]] = '\0';
    if (chmod(path, intermediate_mode) != 0) {
      error(0, errno, _("cannot change permissions of %s"), quote_arg(path));
      result = 1;
    }
  }
  return result;
}

}  // namespace

int create_directory_path(const char *path, mode_t mode, mode_t intermediate_mode, uid_t owner,
                          gid_t group, const char *report) {
  struct stat st;
  if (stat(path, &st) == 0) return adjust_existing(path, st, mode, owner, group);

  const bool change_ids = ids_requested(owner, group);
  const std::size_t path_length = std::strlen(path);
  // Every allocation happens here, before the umask or the working
  // directory is touched, so running out of memory changes nothing.
  bounded_buffer<char, stack_path_bytes> copy_storage(path_length + 1);
  char *const copy = copy_storage.get();
  std::memcpy(copy, path, path_length + 1);
  trim_trailing_slashes(copy);
  // Each intermediate directory ends at its own slash, so the number of
  // slashes bounds the entries.
  bounded_buffer<std::size_t, stack_reprotect_entries> reprotect_storage(count_slashes(copy));
  std::size_t *const reprotect = reprotect_storage.get();
  std::size_t reprotect_count = 0;

  const mode_t old_umask = umask(0);

  // A directory made without owner write and search could not be entered
  // or filled; and changing owner or group clears set-ID bits.  Such
  // directories are made 0700 and corrected at the end, deepest first.
  const bool direct =
      (intermediate_mode & 0300) == 0300 && !(change_ids && (intermediate_mode & 07000) != 0);
  const mode_t creation_mode = direct ? intermediate_mode : 0700;

  scoped_working_dir_mark start;
  bool changing = remember_working_directory(start.get()) == 0;
  if (changing && copy[0] == '/' && chdir("/") != 0) {
    forget_working_directory(start.get());
    changing = false;
  }

  char *component = copy;
  while (*component == '/') ++component;

  auto fail = [&]() {
    umask(old_umask);
    if (changing && return_to_working_directory(start.get()) != 0)
      error(0, errno, "%s", _("failed to return to initial working directory"));
    return 1;  // the mark is released on the way out
  };

  for (char *slash; (slash = std::strchr(component, '/')) != nullptr;) {
    *slash = '\0';
    const char *name = changing ? component : copy;
    bool created;
    if (ensure_directory(name, copy, creation_mode, &created) != 0) return fail();
    if (created) {
      if (report != nullptr) error(0, 0, report, quote_arg(copy));
      if (change_ids && chown(name, owner, group) != 0) {
        error(0, errno, _("cannot change owner and/or group of %s"), quote_arg(copy));
        return fail();
      }
      if (!direct) reprotect[reprotect_count++] = static_cast<std::size_t>(slash - copy);
    }
    if (changing && chdir(component) != 0) {
      error(0, errno, _("cannot chdir to directory %s"), quote_arg(copy));
      return fail();
    }
    *slash = '/';
    component = slash + 1;
    while (*component == '/') ++component;
  }

  // The last directory is made under the caller's umask.
  umask(old_umask);
  const char *name = changing ? component : copy;
  bool created;
  if (ensure_directory(name, copy, mode, &created) != 0) return fail();
  // Found there after all (its status could not be read at the start, or
  // another process made it since): nothing was created, and like any
  // existing path it still gets its mode.
  if (created && report != nullptr) error(0, 0, report, quote_arg(copy));
  int result = give_ids_and_mode(name, copy, created, mode, owner, group);

  if (changing && return_to_working_directory(start.get()) != 0) {
    error(0, errno, "%s", _("failed to return to initial working directory"));
    return 1;
  }
  forget_working_directory(start.get());
  return reprotect_intermediates(copy, reprotect, reprotect_count, intermediate_mode) | result;
}
