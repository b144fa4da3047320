#include "install/command_forms.h"

#include <error.h>
#include <fcntl.h>

#include <cerrno>

#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "dirpath/dirpath.h"
#include "install/command_line.h"
#include "install/install_file.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/quote.h"
#include "support/working_dir.h"

int create_directory_operands(char *const *operands, int count, const install_options &options) {
  const char *report = directory_report(options);
  // An operand that fails may have left the process in another directory
  // (when even the way back failed).  The operands after it must still be
  // made where they were meant: the run goes back to where it started, or
  // ends.
  scoped_working_dir_mark start;
  const bool marked = count > 1 && remember_working_directory(start.get()) == 0;
  int status = 0;
  for (int i = 0; i < count; ++i) {
    int result =
        create_directory_path(operands[i], options.install_mode, options.install_mode,
                              options.target_owner, options.target_group, report, options.flush);
    status |= result;
    if (result != 0 && marked && i + 1 < count && return_to_working_directory(start.get()) != 0)
      error(1, errno, "%s", _("failed to return to initial working directory"));
  }
  return status;
}

namespace {

// Each source into the directory, which exists.  One failure does not stop
// the others.
int install_sources_into(char *const *sources, int count, const char *directory,
                         install_options &options) {
  // Lets the engine refuse to replace a file this run has just installed
  // from an earlier source with the same last component.
  open_dest_table(&options.copy);
  // The directory is looked up once for all the sources.  Should that fail
  // now, each file looks it up itself and says why it cannot.
  owned_fd directory_fd(openat(AT_FDCWD, directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  open_directory opened;
  opened.fd = directory_fd.get();
  int status = 0;
  for (int i = 0; i < count; ++i)
    status |= install_into_directory(sources[i], directory, options, &opened);
  return status;
}

// -t: every operand is a source.  With -D the directory is made first, as
// the parents of DEST are; a directory that cannot be made, or is not one,
// installs nothing.
int install_into_target_directory(char *const *sources, int count, install_options &options) {
  const char *directory = options.target_directory;
  if (options.make_leading_dirs && !is_directory(directory) &&
      make_leading_directories(directory, options) != 0)
    return 1;
  if (!is_directory(directory))
    error(1, 0, _("target %s is not a directory"), quote_arg(directory));
  return install_sources_into(sources, count, directory, options);
}

}  // namespace

int install_file_operands(char *const *operands, int count, install_options &options) {
  // The table of copied sources is left to the engine, which makes it when
  // it first looks one up: with install's settings it never does, and
  // making it costs a few thousand instructions, a large part of a run
  // that installs one small file.

  if (options.target_directory != nullptr)
    return install_into_target_directory(operands, count, options);

  if (count == 2) {
    // With -D or -T the destination is always a file name, even when it
    // names an existing directory.
    if (options.make_leading_dirs)
      return install_with_leading_dirs(operands[0], operands[1], options);
    if (!options.no_target_directory && is_directory(operands[1]))
      return install_into_directory(operands[0], operands[1], options);
    return install_to_file(operands[0], operands[1], options);
  }

  const char *directory = operands[count - 1];
  if (!is_directory(directory)) {
    error(0, 0, _("installing multiple files, but last argument, %s is not a directory"),
          quote_arg(directory));
    show_usage(1);
  }
  return install_sources_into(operands, count - 1, directory, options);
}
