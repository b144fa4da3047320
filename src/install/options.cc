/*
 * Turns the command line into option state: getopt_long yields one option at a time, and the
 * switch stores it in the variables of install_state.h or in the caller's copy settings. Argument
 * texts are only stored here; checking them and turning them into a mode or backup type is left to
 * settle_options and compute_install_mode, which have to run after the loop. A repeated -m, -o, -g
 * or -S replaces the earlier text.
 */
#include "install/options.h"

#include <error.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "brindle_config.h"
#include "copy/copy.h"
#include "install/install_state.h"
#include "install/usage.h"
#include "support/diagnostics.h"
#include "support/i18n.h"

namespace {

// Values for the long options that have no short form.
enum : int { HELP_OPTION = 256, VERSION_OPTION };

// A colon marks a letter that takes an argument, so -b has none while -S and -V require one.
const char short_options[] = "bcsDdg:m:o:pvV:S:";

const option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"strip", no_argument, nullptr, 's'},
    {"suffix", required_argument, nullptr, 'S'},
    {"version-control", required_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// A null word leaves an earlier one standing: --backup=numbered followed by -b still gives
// "numbered".
void request_backups(const char *control_word) {
  backups_requested = true;
  if (control_word != nullptr) backup_control_word = control_word;
}

}  // namespace

int read_options(int argc, char **argv, copy_settings *settings) {
  // With an empty command line there is nothing to read, and getopt_long
  // would look at argv[1], which is past the end of the vector.
  if (argc < 1) return argc;

  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case 'b':
        request_backups(optarg);
        break;
      case 'c':
        break;
      case 'd':
        create_directories = true;
        break;
      case 'D':
        make_leading_dirs = true;
        break;
      case 'g':
        group_text = optarg;
        break;
      case 'm':
        mode_text = optarg;
        break;
      case 'o':
        owner_text = optarg;
        break;
      case 'p':
        settings->keep_times = true;
        break;
      case 's':
        strip_after_copy = true;
        break;
      case 'S':
        suffix_text = optarg;
        backups_requested = true;
        break;
      case 'v':
        settings->announce_actions = true;
        break;
      case 'V':
        error(0, 0,
              _("warning: --version-control (-V) is obsolete;  support for it\n"
                "will be removed in some future release.  Use --backup=%s instead."),
              optarg);
        request_backups(optarg);
        break;
      case HELP_OPTION:
        // show_usage exits, so control does not fall through into the version case.
        show_usage(0);
      case VERSION_OPTION:
        print_version_info(stdout, "install", BRINDLE_PACKAGE, BRINDLE_VERSION, BRINDLE_AUTHOR);
        std::exit(0);
      default:
        show_usage(1);
    }
  }
  // For install -m 644 a b, argc is 5 and the result is 3, the index of a.
  return optind;
}
