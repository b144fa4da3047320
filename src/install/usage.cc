/*
 * Prints either the full help on standard output or a one-line hint on standard error, and then
 * ends the process. The exit status passed to show_usage makes the choice: zero, as for --help,
 * gives the help, and anything else gives the hint. Bad options, a wrong operand count and
 * rejected keywords arrive here with status 1, the last through usage_failure, so an error that
 * needs its own message must be reported before the call.
 */
#include "install/usage.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "brindle_config.h"
#include "support/i18n.h"

namespace {

// The name is printed three times, once per form, so a translation has to keep all three %s in the
// first entry.
void print_help(const char *name) {
  // Each paragraph is its own catalogue entry, so a translator handles
  // small pieces and a change to one option leaves the others translated.
  std::printf(_("Usage: %s [OPTION]... SOURCE DEST           (1st format)\n"
                "  or:  %s [OPTION]... SOURCE... DIRECTORY   (2nd format)\n"
                "  or:  %s -d [OPTION]... DIRECTORY...       (3rd format)\n"),
              name, name, name);
  // Plain fputs does not interpret percent signs, so one written in these paragraphs would appear
  // as it stands; the first and last entries go through printf, where it would have to be doubled.
  std::fputs(_("In the first two formats, copy SOURCE to DEST or multiple SOURCE(s) to\n"
               "the existing DIRECTORY, while setting permission modes and owner/group.\n"
               "In the third format, create all components of the given DIRECTORY(ies).\n"
               "\n"),
             stdout);
  std::fputs(_("Mandatory arguments to long options are mandatory for short options too.\n"),
             stdout);
  std::fputs(_("      --backup[=CONTROL] make a backup of each existing destination file\n"
               "  -b                  like --backup but does not accept an argument\n"
               "  -c                  (ignored)\n"
               "  -d, --directory     treat all arguments as directory names; create all\n"
               "                        components of the specified directories\n"),
             stdout);
  // The rwxr-xr-x shown for -m is 0755, the starting value of install_mode, so the two have to
  // change together.
  std::fputs(_("  -D                  create all leading components of DEST except the last,\n"
               "                        then copy SOURCE to DEST;  useful in the 1st format\n"
               "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
               "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
               "  -o, --owner=OWNER   set ownership (super-user only)\n"),
             stdout);
  std::fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
               "                        to corresponding destination files\n"
               "  -s, --strip         strip symbol tables, only for 1st and 2nd formats\n"
               "  -S, --suffix=SUFFIX override the usual backup suffix\n"
               "  -v, --verbose       print the name of each directory as it is created\n"),
             stdout);
  std::fputs(_("      --help     display this help and exit\n"), stdout);
  std::fputs(_("      --version  output version information and exit\n"), stdout);
  std::fputs(_("\n"
               "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
               "The version control method may be selected via the --backup option or through\n"
               "the VERSION_CONTROL environment variable.  Here are the values:\n"
               "\n"),
             stdout);
  std::fputs(_("  none, off       never make backups (even if --backup is given)\n"
               "  numbered, t     make numbered backups\n"
               "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
               "  simple, never   always make simple backups\n"),
             stdout);
  std::printf(_("\nReport bugs to <%s>.\n"), BRINDLE_BUG_ADDRESS);
}

}  // namespace

void show_usage(int status) {
  // The name as invoked, so that the hint and the help show what the user
  // typed.
  const char *name = program_invocation_name;
  if (status != 0)
    std::fprintf(stderr, _("Try `%s --help' for more information.\n"), name);
  else
    print_help(name);
  // Unlike _exit, exit runs the handler main registered with atexit, close_standard_output, after
  // the text is written.
  std::exit(status);
}

// Takes no argument so that main can store it in keyword_failure_action.
void usage_failure() {
  show_usage(1);
}
