#include "copy/attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>

#include "copy/acl_xattr.h"
#include "copy/copy.h"
#include "copy/file_times.h"
#include "support/i18n.h"
#include "support/quote.h"

bool ownership_failure_is_quiet(const copy_settings *co, int errnum) {
  return co->process_euid != 0 && (errnum == EPERM || errnum == EINVAL);
}

int keep_attributes_of(entry_state &state) {
  const copy_settings *co = state.co;
  const struct stat &source = state.source_status;
  const char *to_name = state.to_name;

  if (co->keep_times) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (set_file_times(to_name, times) != 0) {
      error(0, errno, _("preserving times for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  }

  if (co->keep_owner &&
      (state.dest_is_new || source.st_uid != state.dest_status.st_uid ||
       source.st_gid != state.dest_status.st_gid) &&
      chown(to_name, source.st_uid, source.st_gid) != 0 &&
      !ownership_failure_is_quiet(co, errno)) {
    error(0, errno, _("failed to preserve ownership for %s"), quote_arg(to_name));
    if (co->keep_failure_is_error) return 1;
  }

  if (copy_extended_attributes(state.from_name, to_name, co) != 0) state.delayed_failure = true;

  if (co->keep_permissions || co->move_instead) {
    if (copy_permissions_and_acl(state.from_name, to_name, source.st_mode) != 0 &&
        co->keep_failure_is_error)
      return 1;
  } else if (co->apply_fixed_mode) {
    if (chmod(to_name, co->fixed_mode) != 0) {
      error(0, errno, _("preserving permissions for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  } else if (state.restore_permissions) {
    if (chmod(to_name, state.restore_mode) != 0) {
      error(0, errno, _("setting permissions for %s"), quote_arg(to_name));
      if (co->keep_failure_is_error) return 1;
    }
  }

  return state.delayed_failure ? 1 : 0;
}
