#include "install/install_file.h"

#include <error.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "copy/copy.h"
#include "copy/replacement.h"
#include "dirpath/dirpath.h"
#include "install/file_attributes.h"
#include "install/install_state.h"
#include "install/run_strip.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

int finish_installed_file(replacement_file *file, void *context) {
  const auto *settings = static_cast<const copy_settings *>(context);
  if (strip_after_copy) {
    if (name_replacement(file) != 0) return 1;
    if (run_strip(file->temp_name) != 0) {
      // The run ends here; what was being made for this file goes with it.
      abandon_replacement(file);
      std::exit(EXIT_FAILURE);
    }
    // strip writes its result to a new file and renames it over ours.  If
    // that cannot be opened, the owner change is what cannot be made.
    if (reopen_replacement(file, _("cannot change ownership of %s")) != 0) return 1;
  }
  // Ownership first: a change of owner clears the set-user-ID and
  // set-group-ID bits, which the mode then sets.
  if (apply_owner_and_mode(file->fd, file->dest_name) != 0) return 1;
  // Times last, after everything that modifies the file.
  if (settings->keep_times)
    return copy_time_stamps(file->fd, *file->source_status, file->dest_name);
  return 0;
}

int copy_one_file(const char *source, const char *dest, const copy_settings *settings) {
  // The status that tells a directory is the one the engine copies by; a
  // source that cannot be examined is the engine's to report.
  struct stat status;
  const bool examined = settings->status_reader(source, &status) == 0;
  if (examined && S_ISDIR(status.st_mode)) {
    error(0, 0, _("%s is a directory"), quote_arg(source));
    return 1;
  }
  int nested_in_self;
  return copy_examined(source, examined ? &status : nullptr, dest, false, settings,
                       &nested_in_self, nullptr);
}

int install_to_file(const char *source, const char *dest, const copy_settings *settings) {
  // Strip, owner, group, mode and times are given by the engine's
  // finisher, finish_installed_file, to the new file before it takes the
  // destination's name.
  return copy_one_file(source, dest, settings) != 0 ? 1 : 0;
}

int install_into_directory(const char *source, const char *directory,
                           const copy_settings *settings) {
  owned_text dest(join_file_names(directory, final_component(source)));
  if (dest == nullptr) memory_exhausted();
  return install_to_file(source, dest.get(), settings);
}

// Whether the leading directories of a destination are to be made: the
// parent is not "." and is not a directory.  A parent whose status the file
// system failed to give may well exist; making the path would then change
// an existing directory's mode, so that is a failure of its own (reported,
// -1).
int parent_is_missing(const char *parent) {
  if (std::strcmp(parent, ".") == 0) return 0;
  struct stat status;
  if (stat(parent, &status) == 0) return S_ISDIR(status.st_mode) ? 0 : 1;
  const int failure = errno;
  if (failure == ENOENT || failure == ENOTDIR || failure == EACCES || failure == ELOOP ||
      failure == ENAMETOOLONG)
    return 1;
  error(0, failure, _("cannot stat %s"), quote_arg(parent));
  return -1;
}

int install_with_leading_dirs(const char *source, const char *dest, const copy_settings *settings) {
  owned_text parent(directory_part(dest));
  const int missing = parent_is_missing(parent.get());
  if (missing < 0) return 1;
  if (missing > 0) {
    const char *report = settings->announce_actions ? _("creating directory %s") : nullptr;
    if (create_directory_path(parent.get(), 0755, 0755, target_owner, target_group, report) != 0)
      return 1;
  }
  return install_to_file(source, dest, settings);
}
