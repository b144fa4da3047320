/*
 * Turns the directory part of a destination name into a descriptor for later relative calls, and
 * caches in the caller's directory_facts whether a lost write may surface only at close.
 */
#include "copy/destination_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "support/file_names.h"

bool lost_writes_at_close(int fd, directory_facts &facts) {
  if (facts.lost_writes_at_close < 0) {
    struct statfs about;
    // AT_FDCWD is a marker that fstatfs would refuse, so the working directory is asked about by
    // name.
    const int asked = fd == AT_FDCWD ? statfs(".", &about) : fstatfs(fd, &about);
    // Their close never reports a write error: write-back failures reach
    // fsync alone.  An overlay's close is its upper layer's, whatever that
    // is.
    const bool local = asked == 0 && (about.f_type == EXT4_SUPER_MAGIC ||
                                      about.f_type == XFS_SUPER_MAGIC ||
                                      about.f_type == BTRFS_SUPER_MAGIC ||
                                      about.f_type == TMPFS_MAGIC || about.f_type == RAMFS_MAGIC);
    facts.lost_writes_at_close = local ? 0 : 1;
  }
  return facts.lost_writes_at_close != 0;
}

int destination_directory::open_for(const char *to_name, const char *last) {
  reset();
  // Keeps the trailing slash: "a/b/f" with last at "f" gives 4, hence "a/b/", and "/f" gives "/".
  const std::size_t length = static_cast<std::size_t>(last - to_name);
  if (length == 0) {
    fd_ = AT_FDCWD;
    return 0;
  }
  char directory[PATH_MAX];
  if (length >= sizeof directory) {
    errno = ENAMETOOLONG;
    return -1;
  }
  copy_name_prefix(directory, to_name, length);
  fd_ = openat(AT_FDCWD, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return -1;
  // Set only for a descriptor opened here, so reset() never closes AT_FDCWD or a borrowed one.
  owned_ = true;
  return 0;
}
