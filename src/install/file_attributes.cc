#include "install/file_attributes.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/file_times.h"
#include "install/install_state.h"
#include "support/i18n.h"
#include "support/quote.h"

int apply_owner_and_mode(const char *name) {
  // Called even with -1 and -1, so that a file that cannot be reached at
  // all is reported here with its own error.
  if (chown(name, target_owner, target_group) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(name));
    return 1;
  }
  if (chmod(name, install_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(name));
    return 1;
  }
  return 0;
}

int copy_time_stamps(const char *source, const char *dest) {
  struct stat status;
  if (stat(source, &status) != 0) {
    error(0, errno, _("cannot obtain time stamps for %s"), quote_arg(source));
    return 1;
  }
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (set_file_times(dest, times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(dest));
    return 1;
  }
  return 0;
}
