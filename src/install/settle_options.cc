#include "install/settle_options.h"

#include <error.h>

#include "backup/backup.h"
#include "copy/copy.h"
#include "install/install_state.h"
#include "install/usage.h"
#include "modes/mode_spec.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

void settle_options(copy_settings *settings) {
  if (create_directories && strip_after_copy)
    error(1, 0, "%s", _("the strip option may not be used when installing a directory"));
  // An empty suffix would make the simple backup name the name itself: the
  // "backup" would be the file about to be replaced, and its old content
  // would be lost while a backup was asked for.  It counts as no suffix.
  if (suffix_text != nullptr && suffix_text[0] != '\0')
    plain_backup_suffix = strdup_or_die(suffix_text);
  settings->backup_type = backups_requested
                              ? select_backup_type(_("backup type"), backup_control_word)
                              : backup_type::none;
}

void check_operand_count(int count) {
  if (count == 0 || (count == 1 && !create_directories)) {
    error(0, 0, "%s", _("too few arguments"));
    show_usage(1);
  }
}

void compute_install_mode() {
  if (mode_text == nullptr) return;
  // No umask limits: the mode given is the mode installed.
  compiled_mode = compile_mode_spec(mode_text, 0);
  if (compiled_mode == SPEC_INVALID) error(1, 0, _("invalid mode %s"), quote_arg(mode_text));
  if (compiled_mode == SPEC_NO_MEMORY) memory_exhausted();
  install_mode = apply_mode_steps(0, compiled_mode);
}
