#include "copy/destination_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "support/file_names.h"

int destination_directory::open_for(const char *to_name, const char *last) {
  reset();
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
  owned_ = true;
  return 0;
}
