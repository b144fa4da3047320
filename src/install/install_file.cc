#include "install/install_file.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "copy/attributes.h"
#include "copy/copy.h"
#include "copy/replacement.h"
#include "dirpath/dirpath.h"
#include "install/command_line.h"
#include "install/strip_child.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

namespace {

// What the engine is asked for the file: where its directory is, whether
// strip will be given it, what an unchanged destination is (-C).
replacement_request request_for(const install_options &options, open_directory *directory,
                                const finished_file &finished) {
  replacement_request request;
  if (directory != nullptr) {
    request.directory_fd = directory->fd;
    request.facts = &directory->facts;
  }
  request.for_a_program = options.strip_after_copy;
  request.unchanged_if = options.compare ? &finished : nullptr;
  return request;
}

// The copy, up to the moment of putting it in place; a directory source is
// refused.  `file` is not in hand when there is nothing to put in place.
int copy_one_file(const char *source, const char *dest, const install_options &options,
                  const replacement_request &request, pending_replacement *file) {
  const copy_settings *settings = &options.copy;
  // The status that tells a directory is the one the engine copies by; a
  // source that cannot be examined is the engine's to report.
  struct stat status;
  const bool examined = settings->status_reader(source, &status) == 0;
  if (examined && S_ISDIR(status.st_mode)) {
    error(0, 0, _("%s is a directory"), quote_arg(source));
    return 1;
  }
  return prepare_replacement(source, examined ? &status : nullptr, dest, settings, request, file);
}

// Whether -o or -g asks for an owner or group (-1 leaves an id unchanged).
bool changes_owner(const install_options &options) {
  return options.target_owner != static_cast<uid_t>(-1) ||
         options.target_group != static_cast<gid_t>(-1);
}

// strip works on the file where nobody else can reach it; what it leaves
// there is taken back only when it is a regular file of the installing
// user's own with no other name, since that is what gets an owner and a
// mode and takes the destination's name.  A failing strip ends the run.
int strip_file(pending_replacement &file, const install_options &options) {
  run_strip(file.program_directory_fd(), file.program_name(), options.strip_program);
  if (file.take_back() == 0) return 0;
  const int failure = errno;
  // Refused as the first change to be made to it would be.
  error(0, failure,
        failure == EPERM && !changes_owner(options) ? _("cannot change permissions of %s")
                                                    : _("cannot change ownership of %s"),
        quote_arg(file.dest_name()));
  return 1;
}

// Owner and group (-1 leaves an id unchanged), then the mode: a change of
// owner clears the set-user-ID and set-group-ID bits, which the mode then
// sets.  A failed ownership change is an error for every user and leaves
// the mode as copied.
int apply_owner_and_mode(const pending_replacement &file, const install_options &options) {
  // With both ids left unchanged the call could change nothing on a file
  // that is already open, so it is not made.
  if (changes_owner(options) &&
      fchown(file.fd(), options.target_owner, options.target_group) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(file.dest_name()));
    return 1;
  }
  if (fchmod(file.fd(), options.install_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(file.dest_name()));
    return 1;
  }
  return 0;
}

// The access and modification times of the source as it was examined
// before the copy: reading it changed its access time.
int copy_time_stamps(const pending_replacement &file) {
  const struct stat &source = file.source_status();
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (set_file_times_of(file.fd(), times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(file.dest_name()));
    return 1;
  }
  return 0;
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

}  // namespace

void set_install_defaults(install_options &options) {
  // The record's defaults give the rest: sources followed through links,
  // replaced without a question, holes where the source looks sparse,
  // nothing kept but the data, no backup until the options ask for one.
  static constexpr copy_settings install_settings = [] {
    copy_settings settings;
    settings.special_as_regular = true;
    settings.remove_dest_first = true;
    settings.apply_fixed_mode = true;
    settings.fixed_mode = 0600;
    // Never write into the file being replaced: the new one takes its
    // name only once it is complete, with its final owner, mode and times.
    settings.replace_by_rename = true;
    return settings;
  }();
  options.copy = install_settings;
  options.copy.process_euid = geteuid();
}

int install_to_file(const char *source, const char *dest, const install_options &options,
                    open_directory *directory) {
  const finished_file finished{options.install_mode, options.target_owner, options.target_group,
                               options.copy.keep_times};
  const replacement_request request = request_for(options, directory, finished);
  // Discarded on every return below that does not commit it.
  pending_replacement file;
  if (copy_one_file(source, dest, options, request, &file) != 0) return 1;
  if (!file.in_hand()) return 0;
  if (options.strip_after_copy && strip_file(file, options) != 0) return 1;
  if (apply_owner_and_mode(file, options) != 0) return 1;
  // Times last, after everything that modifies the file.
  if (options.copy.keep_times && copy_time_stamps(file) != 0) return 1;
  return file.commit(options.flush);
}

int install_into_directory(const char *source, const char *directory,
                           const install_options &options, open_directory *opened) {
  owned_text dest(join_file_names(directory, final_component(source)));
  if (dest == nullptr) memory_exhausted();
  return install_to_file(source, dest.get(), options, opened);
}

int install_with_leading_dirs(const char *source, const char *dest,
                              const install_options &options) {
  owned_text parent(directory_part(dest));
  const int missing = parent_is_missing(parent.get());
  if (missing < 0) return 1;
  if (missing > 0 && make_leading_directories(parent.get(), options) != 0) return 1;
  return install_to_file(source, dest, options);
}

int make_leading_directories(const char *directory, const install_options &options) {
  return create_directory_path(directory, 0755, 0755, options.target_owner, options.target_group,
                               directory_report(options), options.flush);
}
