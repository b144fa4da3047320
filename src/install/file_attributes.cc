#include "install/file_attributes.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/file_times.h"
#include "install/install_state.h"
#include "support/i18n.h"
#include "support/quote.h"

int apply_owner_and_mode(int fd, const char *dest) {
  // With both ids left unchanged the call could change nothing on a file
  // that is already open, so it is not made.
  const bool change_owner =
      target_owner != static_cast<uid_t>(-1) || target_group != static_cast<gid_t>(-1);
  if (change_owner && fchown(fd, target_owner, target_group) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(dest));
    return 1;
  }
  if (fchmod(fd, install_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(dest));
    return 1;
  }
  return 0;
}

int copy_time_stamps(int fd, const struct stat &source_status, const char *dest) {
  const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
  if (set_file_times_of(fd, times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(dest));
    return 1;
  }
  return 0;
}
