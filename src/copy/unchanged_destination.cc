#include "copy/unchanged_destination.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/owned_fd.h"
#include "support/same_inode.h"

namespace {

constexpr std::size_t compare_chunk = 64 * 1024;

// Reads exactly `count` bytes at `offset` (fewer only at the end of the
// file): the bytes read, or -1.
ssize_t read_at(int fd, unsigned char *buffer, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Whether the first `size` bytes of both files are equal.
bool same_bytes(int a, int b, off_t size) {
  static_assert(compare_chunk % 4096 == 0);
  unsigned char first[compare_chunk];
  unsigned char second[compare_chunk];
  for (off_t at = 0; at < size;) {
    const std::size_t want = size - at < static_cast<off_t>(compare_chunk)
                                 ? static_cast<std::size_t>(size - at)
                                 : compare_chunk;
    ssize_t got = read_at(a, first, want, at);
    if (got != static_cast<ssize_t>(want)) return false;
    got = read_at(b, second, want, at);
    if (got != static_cast<ssize_t>(want) || std::memcmp(first, second, want) != 0) return false;
    at += static_cast<off_t>(want);
  }
  return true;
}

// The attributes the destination must have: `finished`'s, with the owner
// and group a new file gets where it leaves them to the system.
struct wanted_attributes {
  mode_t mode;
  uid_t owner;
  gid_t group;
  bool compare_times;
  struct timespec modified;
};

// The group a new file gets in the directory: a set-group-ID directory's
// own, else the process's.  False when the directory cannot be examined.
bool new_file_group(int directory_fd, gid_t *group) {
  struct stat directory;
  if (fstatat(directory_fd, ".", &directory, 0) != 0) return false;
  *group = (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid();
  return true;
}

// Whether `status` has `wanted`'s attributes and the size `size`: the part
// of the comparison that needs no reading.
bool attributes_match(const struct stat &status, const wanted_attributes &wanted, off_t size) {
  if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) != wanted.mode ||
      status.st_uid != wanted.owner || status.st_gid != wanted.group || status.st_size != size)
    return false;
  return !wanted.compare_times || (status.st_mtim.tv_sec == wanted.modified.tv_sec &&
                                   status.st_mtim.tv_nsec == wanted.modified.tv_nsec);
}

}  // namespace

bool destination_is_unchanged(int directory_fd, const char *name, const struct stat &examined,
                              const finished_file &finished, const struct timespec &modified,
                              int data_fd, const struct stat &data_status) {
  // Differences that need no call come first.
  if (!S_ISREG(examined.st_mode) || !S_ISREG(data_status.st_mode) ||
      examined.st_size != data_status.st_size)
    return false;
  wanted_attributes wanted{finished.mode, finished.owner, finished.group, finished.source_times,
                           modified};
  if (wanted.owner == static_cast<uid_t>(-1)) wanted.owner = geteuid();
  if (wanted.group == static_cast<gid_t>(-1) && !new_file_group(directory_fd, &wanted.group))
    return false;
  if (!attributes_match(examined, wanted, data_status.st_size)) return false;
  // Never through a link, never waiting on a FIFO put there since; and
  // where the process may, without moving the access time of a file it
  // leaves alone.
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(directory_fd, name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(directory_fd, name, flags);
  owned_fd dest(fd);
  if (!dest.valid()) return false;
  struct stat opened;
  if (fstat(dest.get(), &opened) != 0 || !same_inode(opened, examined) ||
      !attributes_match(opened, wanted, data_status.st_size))
    return false;
  return same_bytes(data_fd, dest.get(), data_status.st_size);
}
