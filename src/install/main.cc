// install: copies files into place with their modes, owner and group,
// or creates directories.
#include <sys/stat.h>

#include <cstdlib>

#include "install/command_forms.h"
#include "install/command_line.h"
#include "install/install_file.h"
#include "install/owner_group.h"
#include "support/diagnostics.h"
#include "support/keyword.h"

int main(int argc, char **argv) {
  // An empty command line reaches us as no words or, from newer kernels,
  // as one empty word; either way there is no name to show but ours.
  start_program(argc > 0 && argv[0][0] != '\0' ? argv[0] : nullptr, "install");
  std::atexit(close_standard_output);
  // The option state of the run, with its copy settings; the engine's
  // tables hang off those until exit.
  static install_options options;
  set_install_defaults(options);
  // Every mode given later is then exact.
  umask(0);
  options.suffix_text = std::getenv("SIMPLE_BACKUP_SUFFIX");
  keyword_failure_action = usage_failure;

  int first_operand = read_options(argc, argv, options);
  settle_options(options);
  int operand_count = argc > first_operand ? argc - first_operand : 0;
  char *const *operands = argv + first_operand;
  check_operand_count(options, operands, operand_count);
  compute_install_mode(options);
  resolve_owner_and_group(options);

  if (options.create_directories)
    return create_directory_operands(operands, operand_count, options);
  return install_file_operands(operands, operand_count, options);
}
