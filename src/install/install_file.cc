#include "install/install_file.h"

#include <errno.h>
#include <error.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy/attributes.h"
#include "copy/copy.h"
#include "copy/replacement.h"
#include "dirpath/dirpath.h"
#include "install/command_line.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"
#include "support/xstrtoul.h"

namespace {

// The id `text` stands for: the id of the entry that `lookup` finds under
// that name, else the text read as a number.  No suffix letters, so
// whatever follows the digits is ignored ("12abc" is 12); a minus sign, no
// digits, overflow, or the id the system reads as "leave unchanged" end the
// program with `invalid` (untranslated).  The database is closed
// afterwards.
template <typename entry, typename id_type>
id_type resolve_id(const char *text, entry *(*lookup)(const char *), id_type entry::*id_of,
                   void (*close_database)(), const char *invalid) {
  // A lookup that found nothing because memory ran out must not pass for an
  // unknown name: the text would then be read as a number, or refused.
  errno = 0;
  const entry *found = lookup(text);
  if (found == nullptr && errno == ENOMEM) memory_exhausted();
  id_type id;
  if (found != nullptr) {
    id = found->*id_of;
  } else {
    std::uint32_t number;
    if (xstrtoul(text, nullptr, 0, &number, nullptr) != PARSE_OK ||
        number == static_cast<std::uint32_t>(static_cast<id_type>(-1)))
      error(1, 0, _(invalid), quote_arg(text));
    id = number;
  }
  close_database();
  return id;
}

// strip would take a name beginning with '-' for an option.  Only a
// relative name can begin with '-', so "./" in front names the same file.
owned_text with_dot_slash(const char *name) {
  std::size_t length = std::strlen(name);
  auto *prefixed = static_cast<char *>(alloc_or_die(length + 3));
  std::memcpy(prefixed, "./", 2);
  std::memcpy(prefixed + 2, name, length + 1);
  return owned_text(prefixed);
}

[[noreturn]] void exec_strip(const char *operand) {
  execlp("strip", "strip", "--remove-section=.comment", "--remove-section=.note", operand,
         static_cast<char *>(nullptr));
  error(0, errno, "%s", _("cannot run strip"));
  // Not exit(): the close-out of standard output registered by the parent
  // must run in the parent only.
  _exit(1);
}

// Runs "strip --remove-section=.comment --remove-section=.note NAME",
// found through PATH, and waits for it.  0 when it succeeded; 1 after
// "fork system call failed" or "strip failed" was reported.  Either
// failure must end the run: the caller first removes what it was making.
int run_strip(const char *name) {
  owned_text prefixed;
  const char *operand = name;
  if (name[0] == '-') {
    prefixed = with_dot_slash(name);
    operand = prefixed.get();
  }

  // A SIGCHLD that the caller of install set to be ignored would make the
  // system reap the child itself, and the wait below could never learn how
  // it ended.
  signal(SIGCHLD, SIG_DFL);
  // Output still buffered here would otherwise be in the child's copy of
  // the buffer too.
  std::fflush(stdout);

  pid_t child = fork();
  if (child < 0) {
    error(0, errno, "%s", _("fork system call failed"));
    return 1;
  }
  if (child == 0) exec_strip(operand);

  int wait_status;
  while (waitpid(child, &wait_status, 0) != child) {
    if (errno != EINTR) {
      error(0, errno, "%s", _("strip failed"));
      return 1;
    }
  }
  if (wait_status != 0) {
    error(0, 0, "%s", _("strip failed"));
    return 1;
  }
  return 0;
}

// Owner and group (-1 leaves an id unchanged), then the mode.  A failed
// ownership change is an error for every user and leaves the mode as
// copied.  Through the descriptor, so that no other file can take the new
// one's place between the steps; messages name the destination.
int apply_owner_and_mode(int fd, const char *dest, const install_options &options) {
  // With both ids left unchanged the call could change nothing on a file
  // that is already open, so it is not made.
  const bool change_owner = options.target_owner != static_cast<uid_t>(-1) ||
                            options.target_group != static_cast<gid_t>(-1);
  if (change_owner && fchown(fd, options.target_owner, options.target_group) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_arg(dest));
    return 1;
  }
  if (fchmod(fd, options.install_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_arg(dest));
    return 1;
  }
  return 0;
}

// The access and modification times of the source as it was examined
// before the copy: reading it changes its access time.
int copy_time_stamps(int fd, const struct stat &source_status, const char *dest) {
  const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
  if (set_file_times_of(fd, times) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote_arg(dest));
    return 1;
  }
  return 0;
}

// The engine's finisher for install (context: the option state): strip,
// owner and group, mode, times.  0, or 1 after a reported failure; a
// failing strip ends the run.
int finish_installed_file(replacement_file *file, void *context) {
  const auto &options = *static_cast<const install_options *>(context);
  if (options.strip_after_copy) {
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
  if (apply_owner_and_mode(file->fd, file->dest_name, options) != 0) return 1;
  // Times last, after everything that modifies the file.
  if (options.copy.keep_times)
    return copy_time_stamps(file->fd, *file->source_status, file->dest_name);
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
  copy_settings *settings = &options.copy;
  settings->backup_type = backup_type::none;
  settings->special_as_regular = true;
  settings->link_following = FOLLOW_ALWAYS;
  settings->remove_dest_first = true;
  settings->remove_unopenable_dest = false;
  settings->hard_link_instead = false;
  settings->replace_policy = REPLACE_USUAL;
  settings->move_instead = false;
  settings->process_euid = geteuid();
  settings->same_device_only = false;
  settings->keep_owner = false;
  settings->keep_permissions = false;
  settings->keep_times = false;
  settings->xattr_name_pattern = nullptr;
  settings->keep_hard_links = false;
  settings->keep_failure_is_error = false;
  settings->descend_into_dirs = false;
  settings->apply_fixed_mode = true;
  settings->fixed_mode = 0600;
  settings->sparse_mode = SPARSE_AUTO;
  settings->symlink_instead = false;
  settings->only_if_newer = false;
  settings->announce_actions = false;
  settings->status_reader = status_follow;
  settings->stdin_is_terminal = false;
  settings->dest_table = nullptr;
  settings->source_table = nullptr;
  // Never write into the file being replaced: the new one takes its name
  // only once it is complete, with its final owner, mode and times.
  settings->replace_by_rename = true;
  settings->finish_replacement = finish_installed_file;
  settings->finish_context = &options;
}

void resolve_owner_and_group(install_options &options) {
  // -1 leaves the id unchanged.  The owner first: with both invalid, only
  // the user is named.
  options.target_owner = static_cast<uid_t>(-1);
  if (options.owner_text != nullptr)
    options.target_owner =
        resolve_id(options.owner_text, getpwnam, &passwd::pw_uid, endpwent, N_("invalid user %s"));
  options.target_group = static_cast<gid_t>(-1);
  if (options.group_text != nullptr)
    options.target_group =
        resolve_id(options.group_text, getgrnam, &group::gr_gid, endgrent, N_("invalid group %s"));
}

int copy_one_file(const char *source, const char *dest, const install_options &options) {
  const copy_settings *settings = &options.copy;
  // The status that tells a directory is the one the engine copies by; a
  // source that cannot be examined is the engine's to report.
  struct stat status;
  const bool examined = settings->status_reader(source, &status) == 0;
  if (examined && S_ISDIR(status.st_mode)) {
    error(0, 0, _("%s is a directory"), quote_arg(source));
    return 1;
  }
  int nested_in_self;
  return copy_examined(source, examined ? &status : nullptr, dest, false, settings, &nested_in_self,
                       nullptr);
}

int install_to_file(const char *source, const char *dest, const install_options &options) {
  // Strip, owner, group, mode and times are given by the engine's
  // finisher, finish_installed_file, to the new file before it takes the
  // destination's name.
  return copy_one_file(source, dest, options);
}

int install_into_directory(const char *source, const char *directory,
                           const install_options &options) {
  owned_text dest(join_file_names(directory, final_component(source)));
  if (dest == nullptr) memory_exhausted();
  return install_to_file(source, dest.get(), options);
}

int install_with_leading_dirs(const char *source, const char *dest,
                              const install_options &options) {
  owned_text parent(directory_part(dest));
  const int missing = parent_is_missing(parent.get());
  if (missing < 0) return 1;
  if (missing > 0) {
    const char *report = options.copy.announce_actions ? _("creating directory %s") : nullptr;
    if (create_directory_path(parent.get(), 0755, 0755, options.target_owner, options.target_group,
                              report) != 0)
      return 1;
  }
  return install_to_file(source, dest, options);
}
