/*
 * Gives the option variables their values for a run without options; compute_install_mode returns
 * early without -m, so 0755 then stands.
 */
#include "install/install_state.h"

bool create_directories = false;
bool strip_after_copy = false;
bool make_leading_dirs = false;
bool backups_requested = false;
const char *backup_control_word = nullptr;
const char *suffix_text = nullptr;
const char *mode_text = nullptr;
const char *owner_text = nullptr;
const char *group_text = nullptr;

mode_t install_mode = 0755;
mode_step *compiled_mode = nullptr;
uid_t target_owner = static_cast<uid_t>(-1);
gid_t target_group = static_cast<gid_t>(-1);
