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
                              const wanted_attributes &wanted, int data_fd,
                              const struct stat &data_status) {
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
