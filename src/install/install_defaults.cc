/*
 * Fills a copy_settings record with the values install starts from. It must run before
 * read_options and settle_options, which then change keep_times, announce_actions and backup_type
 * in the same record; run later, it would undo them.
 */
#include "install/install_defaults.h"

#include <unistd.h>

#include "copy/copy.h"
#include "install/install_file.h"

void set_install_defaults(copy_settings *settings) {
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
  // The record holds its own address as the context, so it has to stay where it is while copies
  // are made: a copy of it would still lead back to the first one.
  settings->finish_context = settings;
}
