// install: copies files into place with their modes, owner and group,
// or creates directories.
#include <sys/stat.h>

#include <cstdlib>

#include "copy/copy.h"
#include "install/command_forms.h"
#include "install/install_defaults.h"
#include "install/install_state.h"
#include "install/options.h"
#include "install/owner_group.h"
#include "install/settle_options.h"
#include "install/usage.h"
#include "support/diagnostics.h"
#include "support/keyword.h"

int main(int argc, char **argv) {
  // An empty command line reaches us as no words or, from newer kernels,
  // as one empty word; either way there is no name to show but ours.
  start_program(argc > 0 && argv[0][0] != '\0' ? argv[0] : nullptr, "install");
  std::atexit(close_standard_output);
  // The one record of the run; the engine's tables hang off it until exit.
  static copy_settings settings;
  set_install_defaults(&settings);
  // Every mode given later is then exact.
  umask(0);
  suffix_text = std::getenv("SIMPLE_BACKUP_SUFFIX");
  keyword_failure_action = usage_failure;

  int first_operand = read_options(argc, argv, &settings);
  settle_options(&settings);
  int operand_count = argc > first_operand ? argc - first_operand : 0;
  char *const *operands = argv + first_operand;
  check_operand_count(operand_count);
  compute_install_mode();
  resolve_owner_and_group();

  if (create_directories) return create_directory_operands(operands, operand_count, &settings);
  return install_file_operands(operands, operand_count, &settings);
}
