// is_directory and ensure_directory: the small directory tests shared by
// path creation and the install command.
#include <error.h>
#include <sys/stat.h>

#include <cerrno>

#include "dirpath/dirpath.h"
#include "support/i18n.h"
#include "support/quote.h"

bool is_directory(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

int ensure_directory(const char *name, const char *display_name, mode_t mode, bool *created_out) {
  const bool created = mkdir(name, mode) == 0;
  if (created_out != nullptr) *created_out = created;
  if (created) return 0;

  // Kept before stat can overwrite errno, so that the message gives mkdir's reason. For a dangling
  // link mkdir fails with EEXIST and stat with ENOENT, and the caller reads "File exists".
  const int mkdir_error = errno;
  struct stat st;
  if (stat(name, &st) != 0) {
    error(0, mkdir_error, _("cannot create directory %s"), quote_arg(display_name));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    error(0, 0, _("%s exists but is not a directory"), quote_arg(display_name));
    return 1;
  }
  // A directory found here keeps its own mode; `mode` counts for a new one.
  return 0;
}
