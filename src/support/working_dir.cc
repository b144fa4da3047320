#include "support/working_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int remember_working_directory(working_dir_mark *mark) {
  // O_DIRECTORY: a working directory replaced by something else under our
  // feet must not be remembered as one.
  mark->descriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return mark->descriptor < 0 ? 1 : 0;
}

int return_to_working_directory(const working_dir_mark *mark) {
  return fchdir(mark->descriptor) == 0 ? 0 : 1;
}

void forget_working_directory(working_dir_mark *mark) {
  if (mark->descriptor < 0) return;
  // The mark is often forgotten on the way out of a failure whose error
  // number the caller is about to report.
  int saved = errno;
  close(mark->descriptor);
  errno = saved;
  mark->descriptor = -1;
}
