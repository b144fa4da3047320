// install's command line: help, version, usage errors, option
// abbreviations, and the order in which the command line is judged.
#include <gtest/gtest.h>

#include "tests/install_fixtures.h"
#include "tests/locale_fixture.h"

namespace {

using namespace install_test;
using testkit::build_setting;
using testkit::temp_dir;

// Builds the complete help text, which callers compare byte for byte, so any change to the wording
// or spacing of install's help has to be made here as well. The name is put into each of the three
// usage lines exactly as given, so pass the argv[0] of the run: "/opt/tools/bin/install" must
// yield "Usage: /opt/tools/bin/install [OPTION]...".
std::string expected_help(const std::string &name) {
  return "Usage: " + name +
         " [OPTION]... SOURCE DEST           (1st format)\n"
         "  or:  " +
         name +
         " [OPTION]... SOURCE... DIRECTORY   (2nd format)\n"
         "  or:  " +
         name +
         " -d [OPTION]... DIRECTORY...       (3rd format)\n"
         "In the first two formats, copy SOURCE to DEST or multiple SOURCE(s) to\n"
         "the existing DIRECTORY, while setting permission modes and owner/group.\n"
         "In the third format, create all components of the given DIRECTORY(ies).\n"
         "\n"
         "Mandatory arguments to long options are mandatory for short options too.\n"
         "      --backup[=CONTROL] make a backup of each existing destination file\n"
         "  -b                  like --backup but does not accept an argument\n"
         "  -c                  (ignored)\n"
         "  -d, --directory     treat all arguments as directory names; create all\n"
         "                        components of the specified directories\n"
         "  -D                  create all leading components of DEST except the last,\n"
         "                        then copy SOURCE to DEST;  useful in the 1st format\n"
         "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
         "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
         "  -o, --owner=OWNER   set ownership (super-user only)\n"
         "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
         "                        to corresponding destination files\n"
         "  -s, --strip         strip symbol tables, only for 1st and 2nd formats\n"
         "  -S, --suffix=SUFFIX override the usual backup suffix\n"
         "  -v, --verbose       print the name of each directory as it is created\n"
         "  -t, --target-directory=DIRECTORY\n"
         "                      install every SOURCE into DIRECTORY\n"
         "  -T, --no-target-directory\n"
         "                      treat DEST as a file name, even if it is a directory\n"
         "  -C, --compare       do not replace a destination that already has the\n"
         "                        contents, mode, owner, group (and with -p the time)\n"
         "                        that it would be given\n"
         "  -F, --fsync         flush each file to the disk before it takes its name,\n"
         "                        and its directory after, so that a power loss\n"
         "                        leaves the old file or the whole new one\n"
         "      --strip-program=PROGRAM  program used to strip binaries\n"
         "      --help     display this help and exit\n"
         "      --version  output version information and exit\n"
         "\n"
         "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
         "The version control method may be selected via the --backup option or through\n"
         "the VERSION_CONTROL environment variable.  Here are the values:\n"
         "\n"
         "  none, off       never make backups (even if --backup is given)\n"
         "  numbered, t     make numbered backups\n"
         "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
         "  simple, never   always make simple backups\n"
         "\n"
         "Report bugs to <" +
         build_setting("BRINDLE_BUG_ADDRESS") + ">.\n";
}

// Takes no name, unlike expected_help: the first line starts with the fixed words "install
// (brindle)" however the program was invoked. The values that differ between builds come from
// build_setting, so a new version needs no edit here.
std::string expected_version() {
  return "install (brindle) " + build_setting("BRINDLE_VERSION") + "\n" + "Written by " +
         build_setting("BRINDLE_AUTHOR") + ".\n" + "\n" + build_setting("BRINDLE_NOTICE") + "\n" +
         "\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

TEST(InstallHelp, PrintsTheWholeHelpOnStandardOutput) {
  // getopt_long accepts any prefix that fits a single long option. A new long option beginning
  // with "h" would make "--h" ambiguous and fail this loop.
  for (const char *option : {"--help", "--he", "--h"}) {
    SCOPED_TRACE(option);
    auto r = install({option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_help("install"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(InstallHelp, NamesTheProgramAsInvoked) {
  run_spec spec;
  // The vector is given whole, argv[0] included, while the file to execute still comes from
  // program_path. The two differ, so the name in the output can only have come from argv[0].
  spec.argv = {"/opt/tools/bin/install", "--help"};
  auto r = testkit::run(testkit::program_path("install"), spec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_help("/opt/tools/bin/install"));

  // One operand is too few, which brings out the name in both places an error uses it: the prefix
  // of the message and the hint below it.
  spec.argv = {"./my-install", "only-one"};
  r = testkit::run(testkit::program_path("install"), spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "./my-install: too few arguments\n"
            "Try `./my-install --help' for more information.\n");
}

TEST(InstallHelp, ActsWhereItIsMetInTheOptionLoop) {
  // What follows --help is not examined...
  auto r = install({"--help", "--no-such-option", "-m"});
  // Each of the two later words would be an error if parsed, one unknown and the other lacking its
  // argument, so status 0 shows that parsing stopped at --help.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_help("install"));
  EXPECT_EQ(r.err, "");

  // ...but an option error before it ends the run first.
  r = install({"--no-such-option", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A search from position 0 backwards can match only at the start, so this is a prefix test. The
  // wording between prefix and hint belongs to the C library, hence only the option's name is
  // looked for there.
  EXPECT_EQ(r.err.rfind("install: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + usage_hint)) << r.err;

  // Nothing is touched when --help comes after operands either.
  temp_dir dir;
  // With a real source in place, copying a to b would succeed if it were attempted, so a missing b
  // proves that --help was found behind the operands before any work began.
  testkit::write_file(dir / "a", "a");
  r = install({"a", "b", "--help"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(testkit::exists(dir / "b"));
}

TEST(InstallHelp, FailedWriteOfTheHelpIsAWriteError) {
  run_spec spec;
  // Writes to /dev/full fail with ENOSPC. Printing help otherwise ends with status 0, so this
  // holds install to noticing a failed write of its own output and reporting it.
  spec.out = testkit::output_mode::dev_full;
  auto r = install({"--help"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
}

TEST(InstallVersion, PrintsTheVersionBlock) {
  auto r = install({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_version());
  EXPECT_EQ(r.err, "");

  // --version acts where it is met, like --help: the bad option after it is not looked at, whereas
  // the bad -x before it, in the next run, wins and leaves standard output empty.
  r = install({"--version", "--no-such-option"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_version());

  r = install({"-x", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(usage_hint)) << r.err;
}

TEST(InstallVersion, OnAFullDeviceIsAWriteError) {
  run_spec spec;
  spec.out = testkit::output_mode::dev_full;
  auto r = install({"--version"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");

  // A closed descriptor fails with EBADF instead of ENOSPC, so the message must carry the actual
  // error of the write and not a fixed text.
  spec.out = testkit::output_mode::closed;
  r = install({"--version"}, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: Bad file descriptor\n");
}

TEST(InstallOptions, ErrorsOfTheSystemLibraryEndWithTheHint) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  };
  // "--versio" is still ambiguous because it fits both --version and --version-control, while the
  // full "--version" is an exact match and is accepted. The short options listed alone, such as
  // -m, fail because the argument they require is absent.
  const Case cases[] = {
      {{"-x", "a", "b"}, "'x'"},
      {{"-m"}, "'m'"},
      {{"-g"}, "'g'"},
      {{"-o"}, "'o'"},
      {{"-S"}, "'S'"},
      {{"-V"}, "'V'"},
      {{"--mode"}, "--mode"},
      {{"--suffix"}, "--suffix"},
      {{"--bogus", "a", "b"}, "--bogus"},
      // Abbreviations that fit several long options.
      {{"--ver", "a", "b"}, "--ver"},
      {{"--vers", "a", "b"}, "--vers"},
      {{"--versio", "a", "b"}, "--versio"},
      {{"--s", "a", "b"}, "--s"},
      // Long options without an argument refuse one.
      {{"--help=x"}, "--help"},
      {{"--strip=yes", "a", "b"}, "--strip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = install(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("install: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + usage_hint)) << r.err;
  }
}

// getopt_long shows the words it complains about as they are; a word with
// a character that is not printable is shown quoted instead, as names
// are, and only such a word.
TEST(InstallOptions, ComplaintsQuoteOnlyWordsThatAreNotPrintable) {
  struct Case {
    std::vector<std::string> args;
    // What standard error must begin with. It can span more than one line, as in the -V case, and
    // whatever follows it is checked only for the closing hint.
    std::string first_line;
  };
  // Bytes without a short escape appear as three octal digits: 0x1b is \033, 0x7f is \177. Short
  // options are examined one byte at a time, so "-b\x7f" passes the valid b and complains about
  // the second byte, and of the pair c2 9b only the first, \302, is named. The -V case is a
  // warning that quotes the option's argument; the run then still ends with status 1 and the hint.
  const Case cases[] = {
      {{"--\x1b[2Jx", "a", "b"}, "install: unrecognized option `--\\033[2Jx'\n"},
      {{"-\a", "a", "b"}, "install: invalid option -- `\\a'\n"},
      {{"-b\x7f", "a", "b"}, "install: invalid option -- `\\177'\n"},
      {{"-\xc2\x9b", "a", "b"}, "install: invalid option -- `\\302'\n"},
      {{"--ver=\r", "a", "b"}, "install: option `--ver=\\r' is ambiguous\n"},
      {{"a", "--\x1b", "b"}, "install: unrecognized option `--\\033'\n"},
      {{"-V", "\x1b", "a", "b"},
       "install: warning: --version-control (-V) is obsolete;  support for it\n"
       "will be removed in some future release.  Use --backup=`\\033' instead.\n"},
  };
  // The bytes c2 9b form one control character in UTF-8 but two separate bytes in the C locale.
  // The expected text is the same in both, so quoting must not depend on the locale.
  for (const char *locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args) + " " + locale);
      run_spec spec;
      spec.env = {"PATH=/usr/bin:/bin", locale};
      auto r = install(c.args, spec);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // substr cuts at the end of a shorter string, so output that is too short fails the
      // comparison instead of throwing.
      EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n" + usage_hint)) << r.err;
    }
  }

  // A printable word keeps getopt_long's own message, byte for byte, also
  // when a word that is not printable comes after it.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--bogus", "--\x1b", "a", "b"}, {"-x", "-\x1b", "a", "b"},
        {"--ver", "--\x1b", "a", "b"}, {"--help=x", "-\x1b", "a", "b"},
        {"--strip=\x1b", "a", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The reference message is taken from a run with the first word alone, which keeps the test
    // independent of the C library's wording. For the --strip case both commands are identical, so
    // there it is the last check that counts: the raw escape byte in the option's value must not
    // reach the terminal.
    auto alone = install({args[0], "a", "b"});
    auto followed = install(args);
    EXPECT_EQ(followed.status, 1);
    EXPECT_EQ(followed.err, alone.err);
    EXPECT_EQ(followed.err.find('\x1b'), std::string::npos) << followed.err;
  }
}

TEST(InstallOptions, TooFewArguments) {
  // Without -d two operands are needed, with -d one. Option arguments and "--" are not operands:
  // in "-m 644 a" the 644 belongs to -m, which leaves only a.
  const std::vector<std::string> cases[] = {
      {},
      {"a"},
      {"-d"},
      {"--directory"},
      {"-m", "644", "a"},
      {"-D", "a"},
      {"--", "a"},
      {"-b", "-v", "-p", "-c", "a"},
  };
  temp_dir dir;
  testkit::write_file(dir / "a", "a");
  for (const auto &args : cases) {
    // The first case is an empty vector, for which args[0] would be undefined behaviour.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: too few arguments\n" + usage_hint);
  }
  // Checked once after all cases, as they share the directory: a run refused for its operand count
  // must not have created anything.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a"});
}

TEST(InstallOptions, EmptyCommandLine) {
  // The kernel may supply an empty argv[0] for an empty vector; either way
  // the messages name the program, and nothing past the end of the vector
  // (here the environment) is read as an option.
  run_spec spec;
  spec.no_argv = true;
  // On Linux the environment strings' pointers follow the end of argv, so a loop that started at
  // argv[1] regardless of argc would take "--help" as an option, print the help and exit with 0.
  spec.env = {"--help", "-d", "PATH=/usr/bin:/bin", "LC_ALL=C"};
  auto r = testkit::run(testkit::program_path("install"), spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: too few arguments\n" + usage_hint);

  spec.no_argv = false;
  // The form with an empty argv[0] is also run explicitly, so both are covered whichever the
  // kernel delivers. The name in the message must then fall back to "install" and not be blank.
  spec.argv = {""};
  r = testkit::run(testkit::program_path("install"), spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: too few arguments\n" + usage_hint);
}

TEST(InstallOptions, StripWithDirectoryIsRefusedFirst) {
  // All but the second case carry a further mistake: no operand, an unknown backup kind, a bad
  // mode. Seeing only the strip message shows that this check precedes those, whichever of the two
  // options comes first and whether they are long, short or grouped.
  const std::vector<std::string> cases[] = {
      {"-d", "-s"},
      {"-s", "--directory", "x"},
      {"--strip", "-d", "--backup=bogus"},
      {"-ds", "-m", "bad-mode", "x"},
  };
  temp_dir dir;
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    auto r = install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: the strip option may not be used when installing a directory\n");
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(InstallOptions, ChecksComeInTheirOrder) {
  temp_dir dir;
  testkit::write_file(dir / "a", "a");
  testkit::write_file(dir / "file", "f");
  // A case with two mistakes shows by its message which check runs first. Together they fix the
  // order: backup kind, operand count, mode, owner, group, last operand. The final case drops -g
  // from the one before it, proving that those operands are wrong by themselves. Complaints about
  // mode, user and group carry no usage hint; the others do.
  const failure_case cases[] = {
      // The backup kind before the operand count.
      {{"--backup=bogus"},
       "install: invalid argument `bogus' for `backup type'\n" + valid_list + usage_hint},
      // The operand count before the mode.
      {{"-m", "bad", "a"}, "install: too few arguments\n" + usage_hint},
      // The mode before owner and group.
      {{"-m", "bad", "-o", "no-such-user", "a", "b"}, "install: invalid mode `bad'\n"},
      // The owner before the group.
      {{"-o", "no-such-user", "-g", "no-such-group", "a", "b"},
       "install: invalid user `no-such-user'\n"},
      // Owner and group before the last-operand check.
      {{"-g", "no-such-group", "a", "a", "file"}, "install: invalid group `no-such-group'\n"},
      {{"a", "a", "file"},
       "install: installing multiple files, but last argument, `file' is not a directory\n" +
           usage_hint},
  };
  for (const auto &c : cases) expect_failure(c, in_dir(dir.path()));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "file"}));
  EXPECT_EQ(testkit::read_file(dir / "file"), "f");
}

TEST(InstallOptions, LongOptionsAndAbbreviations) {
  temp_dir dir;
  testkit::write_file(dir / "a", "content");
  struct Case {
    std::vector<std::string> args;
    std::string dest;
    // Exact permission bits expected on the new file; 0755 is the default where no mode option is
    // given. Each value used includes owner read, 0400, so the content can be read back without
    // privileges.
    mode_t mode;
  };
  // In "-cpm 700" c and p take no argument and m, last in the group, takes the next word. The
  // destinations are all different because the cases share one directory, so each starts without
  // an existing file.
  const Case cases[] = {
      {{"--mode=640", "a", "m1"}, "m1", 0640},
      {{"--mode", "640", "a", "m2"}, "m2", 0640},
      {{"--mo=600", "a", "m3"}, "m3", 0600},
      {{"--m", "604", "a", "m4"}, "m4", 0604},
      {{"-m600", "a", "m5"}, "m5", 0600},
      // Options may follow the operands.
      {{"a", "m6", "-m", "444"}, "m6", 0444},
      {{"a", "--mode=401", "m7"}, "m7", 0401},
      // -c is accepted and ignored; grouped short options.
      {{"-c", "a", "c1"}, "c1", 0755},
      {{"-cpm", "700", "a", "c2"}, "c2", 0700},
      {{"--preserve", "a", "p1"}, "p1", 0755},
      {{"--verb", "a", "v1"}, "v1", 0755},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = install(c.args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::read_file(dir / c.dest), "content");
    EXPECT_EQ(testkit::mode_of(dir / c.dest), c.mode);
  }

  // The option stands once abbreviated and once in full between the operands, and applies to all
  // of them. The parent d1 has to be created on the way to d2.
  auto r = install({"--dir", "d1/d2", "--directory", "d3"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(testkit::stat_of(dir / "d1/d2").st_mode));
  EXPECT_TRUE(S_ISDIR(testkit::stat_of(dir / "d3").st_mode));

  r = install({"--verbose", "a", "v2"}, in_dir(dir.path()));
  EXPECT_EQ(r.out, "`a' -> `v2'\n");
}

TEST(InstallOptions, ShortestAbbreviationsAreUnambiguous) {
  // The shortest prefix of each long option that fits no other: accepted,
  // so no option added later has made it ambiguous.  --help, last, ends
  // the run before anything acts.
  const std::vector<std::string> prefixes[] = {
      {"--b"},     {"--di"}, {"--g=staff"}, {"--m=644"}, {"--o=root"},
      {"--p"},     {"--st"}, {"--su=.old"}, {"--verb"},  {"--version-=none"},
      {"--t=dir"}, {"--n"},  {"--c"},       {"--f"},     {"--m", "644", "--h"},
  };
  for (const auto &args : prefixes) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> command = args;
    // To reach this --help, parsing has to get past the prefix under test; an ambiguous one would
    // end the run with status 1. Values such as staff or dir need not exist, since they are not
    // looked up inside the option loop.
    command.push_back("--help");
    auto r = install(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_help("install"));
  }
}

TEST(InstallOptions, DoubleDashEndsTheOptions) {
  temp_dir dir;
  // The source is itself named like an option. Without the "--", -m would take "-v" as its mode
  // and no operands would be left; the empty standard output below shows that -v was not taken as
  // the verbose option either.
  testkit::write_file(dir / "-m", "dash");
  auto r = install({"--", "-m", "-v"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testkit::read_file(dir / "-v"), "dash");
}

}  // namespace
