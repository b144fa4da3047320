#include "copy/directory_emptying.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/owned_fd.h"

namespace {

// `number` written in decimal into `text`, which has room for it.
void decimal(char *text, unsigned long number) {
  char digits[3 * sizeof number];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

// Calls `each(name)` for every entry but "." and ".." of the directory open
// as `fd`, read with the kernel's own call into a buffer on the stack: a
// run that ends for want of memory still removes what it made.  0, or -1
// with errno.
template <typename visitor>
int for_each_entry(int fd, visitor each) {
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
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
    decimal(moved, work.moved++);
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

}  // namespace

// Without recursion, and with a few descriptors at a time: a directory
// found below the top is emptied there, and what it holds that is not
// empty is moved up into the top.  Each pass lists the top through a
// descriptor opened for it: some file systems do not show a descriptor the
// entries made after it was opened.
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

