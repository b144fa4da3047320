#include "install/command_line.h"

#include <dlfcn.h>
#include <errno.h>
#include <error.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/backup.h"
#include "brindle_config.h"
#include "modes/mode_spec.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

namespace {

// Values for the long options that have no short form.
enum : int { HELP_OPTION = 256, VERSION_OPTION, STRIP_PROGRAM_OPTION };

#define BRINDLE_SHORT_OPTIONS "bcsDdg:m:o:pvV:S:t:TCF"
const char short_options[] = BRINDLE_SHORT_OPTIONS;
// The same, read without getopt_long's own complaints: opterr would do
// as well, but each variable of the C library the program names costs a
// symbol lookup at every start.
const char quiet_short_options[] = ":" BRINDLE_SHORT_OPTIONS;
#undef BRINDLE_SHORT_OPTIONS

const option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    // It and its abbreviations below take an optional argument only so
    // that one given is refused here, in the words of --strip itself
    // (refuse_strip_argument), whichever of them was written.
    {"strip", optional_argument, nullptr, 's'},
    {"suffix", required_argument, nullptr, 'S'},
    {"version-control", required_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"target-directory", required_argument, nullptr, 't'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"compare", no_argument, nullptr, 'C'},
    {"fsync", no_argument, nullptr, 'F'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    // Before --strip-program, these prefixes meant --strip, and command
    // lines written then keep their meaning.  An exact name is found before
    // any prefix; being the same option as --strip, they are never offered
    // among the possibilities of an ambiguous prefix.
    {"st", optional_argument, nullptr, 's'},
    {"str", optional_argument, nullptr, 's'},
    {"stri", optional_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

// --strip=ARG, or an abbreviation with an argument: refused with the
// option parser's own message for an option that takes none, by handing
// it that option alone.  The run then ends with the usage hint.
[[noreturn]] void refuse_strip_argument(char *program_name) {
  char given[] = "--strip=";
  char *words[] = {program_name, given, nullptr};
  const option strip_alone[] = {{"strip", no_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0}};
  optind = 0;
  getopt_long(2, words, "", strip_alone, nullptr);
  show_usage(1);
}

// A null control_word leaves an earlier word in place: "--backup=numbered -b" still asks for
// numbered.
void request_backups(install_options &options, const char *control_word) {
  options.backups_requested = true;
  if (control_word != nullptr) options.backup_control_word = control_word;
}

void print_help(const char *name) {
  // Each paragraph is its own catalogue entry, so a translator handles
  // small pieces and a change to one option leaves the others translated.
  std::printf(_("Usage: %s [OPTION]... SOURCE DEST           (1st format)\n"
                "  or:  %s [OPTION]... SOURCE... DIRECTORY   (2nd format)\n"
                "  or:  %s -d [OPTION]... DIRECTORY...       (3rd format)\n"),
              name, name, name);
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
  std::fputs(_("  -t, --target-directory=DIRECTORY\n"
               "                      install every SOURCE into DIRECTORY\n"
               "  -T, --no-target-directory\n"
               "                      treat DEST as a file name, even if it is a directory\n"
               "  -C, --compare       do not replace a destination that already has the\n"
               "                        contents, mode, owner, group (and with -p the time)\n"
               "                        that it would be given\n"
               "  -F, --fsync         flush each file to the disk before it takes its name,\n"
               "                        and its directory after, so that a power loss\n"
               "                        leaves the old file or the whole new one\n"),
             stdout);
  std::fputs(_("      --strip-program=PROGRAM  program used to strip binaries\n"), stdout);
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

// Whether a word of the command line that getopt_long may take for options
// holds a character that is not printable.
bool unprintable_option_word(int argc, char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    // Compared by hand: the C library's first call of strcmp would cost
    // its binding at every start.
    if (word[0] == '-' && word[1] == '-' && word[2] == '\0') return false;
    if (word[0] == '-' && word[1] != '\0' && quote_unprintable(word) != word) return true;
  }
  return false;
}

// The complaint getopt_long would make first, when the word in it holds a
// character that is not printable: getopt_long prints its words as they
// are, so that one is reported here instead, quoted as names are.  The
// format (with one %s) and the word; a null format when getopt_long's own
// message may stand.  Found by reading a copy of the command line, before
// the options are read for real.
struct option_complaint {
  const char *format = nullptr;
  owned_text word;
};

// How many long options `name` (its first `length` bytes) may stand for,
// as getopt_long judges: 1 for an exact name or the beginning of one option
// alone (or of several that mean the same), 2 for several, 0 for none.
// getopt_long refuses a word as unknown (0) or as ambiguous (2).
int long_option_matches(const char *name, std::size_t length) {
  const option *first = nullptr;
  bool several = false;
  for (const option *o = long_options; o->name != nullptr; ++o) {
    if (std::strncmp(o->name, name, length) != 0) continue;
    if (o->name[length] == '\0') return 1;
    if (first == nullptr)
      first = o;
    else if (o->has_arg != first->has_arg || o->flag != first->flag || o->val != first->val)
      several = true;
  }
  return first == nullptr ? 0 : several ? 2 : 1;
}

option_complaint first_unprintable_complaint(int argc, char *const *argv) {
  option_complaint complaint;
  // getopt_long reorders the vector it reads.
  const std::size_t size = (static_cast<std::size_t>(argc) + 1) * sizeof(char *);
  const std::unique_ptr<char *, free_deleter> copy(static_cast<char **>(alloc_or_die(size)));
  char **words = copy.get();
  std::memcpy(words, argv, size);
  // The option character getopt_long refused, found by name: naming the
  // variable in the program would make the dynamic linker look it up (and
  // copy it) at every start, for the sake of this pass alone.  Where it
  // cannot be found, getopt_long's own messages stand.
  const auto *refused_character = static_cast<const int *>(dlsym(RTLD_DEFAULT, "optopt"));
  if (refused_character == nullptr) return complaint;
  optind = 0;
  int c;
  while ((c = getopt_long(argc, words, quiet_short_options, long_options, nullptr)) != -1) {
    if (c != '?') continue;
    const int refused = *refused_character;
    const char *word = nullptr;
    char one[2] = {static_cast<char>(refused), '\0'};
    if (refused == 0) {
      // A long option: past it now.
      const char *given = words[optind - 1];
      const char *end = std::strchr(given + 2, '=');
      const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - given - 2)
                                                : std::strlen(given + 2);
      word = given;
      complaint.format = long_option_matches(given + 2, length) == 0
                             ? _("unrecognized option %s")
                             : _("option %s is ambiguous");
    } else if (std::strchr(short_options, refused) == nullptr && refused < HELP_OPTION) {
      word = one;
      complaint.format = _("invalid option -- %s");
    }
    // Else an option that takes no argument was given one, and the words
    // getopt_long prints then are its option's own names.
    if (word == nullptr || quote_unprintable(word) == word) complaint.format = nullptr;
    if (complaint.format != nullptr) complaint.word.reset(strdup_or_die(word));
    break;
  }
  optind = 0;
  return complaint;
}

// One option getopt_long has read, `c`, with its argument in optarg.
// --help, --version and a complaint end the run.
void take_option(int c, char *program_name, install_options &options,
                 const option_complaint &complaint) {
  switch (c) {
    case 'b':
      request_backups(options, optarg);
      break;
    case 'c':
      break;
    case 'd':
      options.create_directories = true;
      break;
    case 'D':
      options.make_leading_dirs = true;
      break;
    case 'g':
      options.group_text = optarg;
      break;
    case 'm':
      options.mode_text = optarg;
      break;
    case 'o':
      options.owner_text = optarg;
      break;
    case 'p':
      options.copy.keep_times = true;
      break;
    case 's':
      if (optarg != nullptr) refuse_strip_argument(program_name);
      options.strip_after_copy = true;
      break;
    case STRIP_PROGRAM_OPTION:
      options.strip_program = optarg;
      break;
    case 'S':
      options.suffix_text = optarg;
      options.backups_requested = true;
      break;
    case 'v':
      options.copy.announce_actions = true;
      break;
    case 't':
      if (options.target_directory != nullptr) {
        error(0, 0, "%s", _("multiple target directories specified"));
        show_usage(1);
      }
      options.target_directory = optarg;
      break;
    case 'T':
      options.no_target_directory = true;
      break;
    case 'C':
      options.compare = true;
      break;
    case 'F':
      options.flush = true;
      break;
    case 'V':
      error(0, 0,
            _("warning: --version-control (-V) is obsolete;  support for it\n"
              "will be removed in some future release.  Use --backup=%s instead."),
            quote_unprintable(optarg));
      request_backups(options, optarg);
      break;
    case HELP_OPTION:
      show_usage(0);
    case VERSION_OPTION:
      print_version_info(stdout, "install", BRINDLE_PACKAGE, BRINDLE_VERSION, BRINDLE_AUTHOR);
      std::exit(0);
    default:
      if (complaint.format != nullptr) error(0, 0, complaint.format, quote_arg(complaint.word.get()));
      show_usage(1);
  }
}

}  // namespace

int read_options(int argc, char **argv, install_options &options) {
  // With an empty command line there is nothing to read, and getopt_long
  // would look at argv[1], which is past the end of the vector.
  if (argc < 1) return argc;

  option_complaint complaint;
  if (unprintable_option_word(argc, argv)) complaint = first_unprintable_complaint(argc, argv);
  const char *options_read = complaint.format != nullptr ? quiet_short_options : short_options;
  int c;
  while ((c = getopt_long(argc, argv, options_read, long_options, nullptr)) != -1)
    take_option(c, argv[0], options, complaint);
  return optind;
}

void settle_options(install_options &options) {
  if (options.create_directories && options.strip_after_copy)
    error(1, 0, "%s", _("the strip option may not be used when installing a directory"));
  // Only -s runs a program.
  if (options.strip_after_copy && options.strip_program == nullptr) {
    const char *named = std::getenv("STRIPBIN");
    if (named != nullptr && named[0] != '\0') options.strip_program = named;
  }
  if (options.target_directory != nullptr && options.create_directories) {
    error(0, 0, "%s", _("target directory not allowed when installing a directory"));
    show_usage(1);
  }
  if (options.target_directory != nullptr && options.no_target_directory) {
    error(0, 0, "%s", _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    show_usage(1);
  }
  // An empty suffix would make the simple backup name the name itself: the
  // "backup" would be the file about to be replaced, and its old content
  // would be lost while a backup was asked for.  It counts as no suffix.
  if (options.suffix_text != nullptr && options.suffix_text[0] != '\0')
    plain_backup_suffix = strdup_or_die(options.suffix_text);
  options.copy.backup_type = options.backups_requested
                                 ? select_backup_type(_("backup type"), options.backup_control_word)
                                 : backup_type::none;
}

const char *directory_report(const install_options &options) {
  return options.copy.announce_actions ? _("creating directory %s") : nullptr;
}

// install_file_operands relies on the lower bound: without -t it takes operands[count - 1] as the
// destination, so a lone operand would be a directory with no sources.
void check_operand_count(const install_options &options, char *const *operands, int count) {
  // Directories to create, and sources for -t, need one operand; SOURCE
  // and DEST two.
  const int fewest = options.create_directories || options.target_directory != nullptr ? 1 : 2;
  if (count < fewest) {
    error(0, 0, "%s", _("too few arguments"));
    show_usage(1);
  }
  // Without -T, three operands mean two sources and a directory; -T rules that form out, so "-T a
  // b c" reports c. The test count > 2 also keeps operands[2] within the operands.
  if (options.no_target_directory && !options.create_directories && count > 2) {
    error(0, 0, _("extra operand %s"), quote_arg(operands[2]));
    show_usage(1);
  }
}

void compute_install_mode(install_options &options) {
  // install_mode keeps its default of 0755.
  if (options.mode_text == nullptr) return;
  // No umask limits: the mode given is the mode installed.
  mode_step *compiled = compile_mode_spec(options.mode_text, 0);
  // Both special results must be caught before the pointer is stored or applied, as neither is a
  // list of steps.
  if (compiled == SPEC_INVALID) error(1, 0, _("invalid mode %s"), quote_arg(options.mode_text));
  if (compiled == SPEC_NO_MEMORY) memory_exhausted();
  options.compiled_mode = compiled;
  // The steps start from 0, not from the default 0755, so a symbolic mode grants only what it
  // names: "u+x,g+w,o+r" gives 0124.
  options.install_mode = apply_mode_steps(0, compiled);
}

// The status picks the text and the stream as well as the exit code, so help that was asked for
// can be piped while the hint stays out of standard output.
void show_usage(int status) {
  // The name as invoked, so that the hint and the help show what the user
  // typed.
  const char *name = program_invocation_name;
  if (status != 0)
    std::fprintf(stderr, _("Try `%s --help' for more information.\n"), name);
  else
    print_help(name);
  // Needed on both branches: the function is declared noreturn, and callers continue with code
  // that assumes it. exit also flushes the help still buffered in stdout.
  std::exit(status);
}

void usage_failure() {
  show_usage(1);
}
