// The command line of install: the option state of the run, the option
// loop, the checks and choices made once the options are read (all before
// any file is touched), and the help text and usage hint.
#pragma once

#include <sys/types.h>

#include "copy/copy.h"

struct mode_step;

// The option state of install.  One per run, main's: filled while the
// command line is read and settled, then handed to every later step,
// which reads what it needs from it.
struct install_options {
  bool create_directories = false;  // -d: the operands are directories to create
  bool strip_after_copy = false;    // -s
  // The program -s runs: --strip-program, else a non-empty STRIPBIN; null
  // runs the system's strip.
  const char *strip_program = nullptr;
  bool make_leading_dirs = false;   // -D
  bool backups_requested = false;   // -b, --backup, -V, -S
  // The argument words themselves (never copies), or null when not given.
  const char *backup_control_word = nullptr;
  const char *suffix_text = nullptr;
  const char *mode_text = nullptr;
  const char *owner_text = nullptr;
  const char *group_text = nullptr;
  // -t: every operand is a source to install into this directory.
  const char *target_directory = nullptr;
  // -T: DEST is a file name, also when it names an existing directory.
  bool no_target_directory = false;
  // -C: a destination that already is the file to install is left alone.
  bool compare = false;
  // -F: each file and directory made reaches the disk before the run goes on.
  bool flush = false;

  // Permission bits every installed file or created directory gets; 0755
  // unless -m says otherwise.  Computed once, after the options are read.
  mode_t install_mode = 0755;
  // The compiled -m MODE, kept for the life of the process (null without
  // -m).
  mode_step *compiled_mode = nullptr;
  // Owner and group to give; -1 leaves that id unchanged.
  uid_t target_owner = static_cast<uid_t>(-1);
  gid_t target_group = static_cast<gid_t>(-1);

  // The copy settings of the run, filled by set_install_defaults; -p and
  // -v and the backup options change them.  The engine's tables hang off
  // them until exit.
  copy_settings copy{};
};

// The option loop: reads every option into the option state, and acts at
// once on --help, --version and option errors (a second -t is one).
// Returns the index in argv of the first operand; getopt_long has moved
// the operands behind the options.
int read_options(int argc, char **argv, install_options &options);

// -d with -s, -t with -d or -T, the strip program, the backup suffix, the
// backup kind (a bad CONTROL word ends the run with the usage hint).
void settle_options(install_options &options);

// What -v reports of each directory made: the translated "creating
// directory %s", else null.
const char *directory_report(const install_options &options);

// "too few arguments", or with -T "extra operand %s", and the usage hint
// unless the operand count fits the form.
void check_operand_count(const install_options &options, char *const *operands, int count);

// install_mode from -m ("invalid mode %s" ends the run).
void compute_install_mode(install_options &options);

// Status 0: the full help on standard output.  Otherwise the hint
// "Try `install --help' ..." on standard error.  Then exits with status.
[[noreturn]] void show_usage(int status);

// show_usage(1); the action taken after an invalid or ambiguous CONTROL word.
[[noreturn]] void usage_failure();
