/*
 * Defines the token cursor; tokens_left() gives -1 until arg_count is set.
 */
#include "test/parse_state.h"

#include "support/diagnostics.h"
#include "support/i18n.h"

char **arg_vector = nullptr;
int arg_count = 0;
int arg_pos = 1;

void argument_expected() {
  syntax_error("%s", _("argument expected"));
}
