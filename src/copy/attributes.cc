#include "copy/attributes.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>

#include "copy/acl_xattr.h"
#include "copy/copy.h"
#include "support/i18n.h"
#include "support/quote.h"

bool ownership_failure_is_quiet(const copy_settings *co, int errnum) {
  return co->process_euid != 0 && (errnum == EPERM || errnum == EINVAL);
}

int keep_attributes_of(entry_state &state) {
  const copy_settings *co = state.co;
  const struct stat &source = state.source_status;
  const char *to_name = state.to_name;
  // A file made under a temporary name is worked on through its
  // descriptor, so that no other file can take its place in between;
  // messages still name the destination it is made for.
  const int fd = state.work_fd;
  const char *work = state.work_name != nullptr ? state.work_name : to_name;

  // Times come last, after everything that changes the file: a caller
  // that finishes a replacement itself sets them then.
  if (co->keep_times && !state.times_by_caller) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if ((fd >= 0 ? set_file_times_of(fd, times) : set_file_times(work, times)) != 0) {
      error(0, errno, _("preserving times for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  }

  if (co->keep_owner &&
      (state.dest_is_new || source.st_uid != state.dest_status.st_uid ||
       source.st_gid != state.dest_status.st_gid) &&
      (fd >= 0 ? fchown(fd, source.st_uid, source.st_gid)
               : chown(work, source.st_uid, source.st_gid)) != 0 &&
      !ownership_failure_is_quiet(co, errno)) {
    error(0, errno, _("failed to preserve ownership for %s"), quote_arg(to_name));
    if (co->keep_failure_is_error) return 1;
  }

  if (copy_extended_attributes(state.from_name, work, co, to_name) != 0)
    state.delayed_failure = true;

  if (co->keep_permissions || co->move_instead) {
    if (copy_permissions_and_acl(state.from_name, work, source.st_mode, to_name) != 0 &&
        co->keep_failure_is_error)
      return 1;
  } else if (co->apply_fixed_mode) {
    // A file this entry has just made and examined may have the bits
    // already; the call would change nothing.
    const bool has_them = fd >= 0 && (state.dest_status.st_mode & 07777) == co->fixed_mode;
    if (!has_them && (fd >= 0 ? fchmod(fd, co->fixed_mode) : chmod(work, co->fixed_mode)) != 0) {
      error(0, errno, _("preserving permissions for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  } else if (state.restore_permissions) {
    if (chmod(work, state.restore_mode) != 0) {
      error(0, errno, _("setting permissions for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  }

  return state.delayed_failure ? 1 : 0;
}

int set_file_times(const char *name, const struct timespec times[2]) {
  struct timeval micro[2];
  for (int i = 0; i < 2; ++i) {
    micro[i].tv_sec = times[i].tv_sec;
    // Toward zero, as the division does.
    micro[i].tv_usec = times[i].tv_nsec / 1000;
  }
  return utimes(name, micro);
}

int set_file_times_of(int fd, const struct timespec times[2]) {
  const struct timespec micro[2] = {to_microseconds(times[0]), to_microseconds(times[1])};
  return futimens(fd, micro);
}
