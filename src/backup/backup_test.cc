/*
 * Checks how words and VERSION_CONTROL choose a backup kind, and how backup names are built from a
 * file name, a suffix, the numbers in use and the file system's limit on a name. Cases put real
 * entries into a temporary directory, ask for a name and compare it whole. The suffix, working
 * directory and environment belong to the whole process, so small guards change them for one scope
 * and put them back. What would end the process, or needs a user without root's rights, runs in a
 * child and is judged by its exit status and error output.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/keyword.h"
#include "support/owned_text.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"

namespace {

using testkit::temp_dir;

// Takes ownership of the malloc'd name and hands back a copy. A null name is reported and becomes
// an empty string, so the caller's comparison fails instead of building a string from null.
std::string backup_of(const std::string &file, backup_type type) {
  owned_text name(backup_name_for(file.c_str(), type));
  EXPECT_NE(name, nullptr);
  return name ? std::string(name.get()) : std::string();
}

// Replaces the global suffix for one scope. Only the pointer is stored, so the string given must
// outlive the guard.
class scoped_suffix {
 public:
  explicit scoped_suffix(const char *suffix) : old_(plain_backup_suffix) {
    plain_backup_suffix = suffix;
  }
  ~scoped_suffix() { plain_backup_suffix = old_; }

 private:
  const char *old_;
};

// Keeps the old directory as a descriptor, opened in the initializer before the body's chdir;
// opened after it, "." would already be the new directory. Declare it after the temp_dir it
// enters, so that the process has left that directory before the temp_dir object is destroyed.
class scoped_cwd {
 public:
  explicit scoped_cwd(const std::string &where)
      : old_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(chdir(where.c_str()), 0);
  }
  ~scoped_cwd() {
    EXPECT_EQ(fchdir(old_), 0);
    close(old_);
  }

 private:
  int old_;
};

// An absent value unsets the variable, which is a different case from setting it to "". The old
// value is copied because the text getenv points to may not survive the setenv or unsetenv that
// follows.
class scoped_env {
 public:
  scoped_env(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

void touch_all(const temp_dir &dir, const std::vector<std::string> &names) {
  for (const auto &n : names) testkit::write_file(dir / n, "old\n");
}

TEST(BackupWords, TableOrderAndKinds) {
  const char *words[] = {"none", "off", "simple", "never", "existing", "nil", "numbered", "t"};
  const backup_type kinds[] = {
      backup_type::none,
      backup_type::none,
      backup_type::simple,
      backup_type::simple,
      backup_type::numbered_existing,
      backup_type::numbered_existing,
      backup_type::numbered,
      backup_type::numbered,
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(backup_words[i], words[i]);
    EXPECT_EQ(backup_word_types[i], kinds[i]) << words[i];
  }
  // The null pointer ends the word list, so it sits just after the eight words.
  EXPECT_EQ(backup_words[8], nullptr);
  // The copy engine and the word table rely on these values.
  EXPECT_EQ(static_cast<int>(backup_type::none), 0);
  EXPECT_EQ(static_cast<int>(backup_type::simple), 1);
  EXPECT_EQ(static_cast<int>(backup_type::numbered_existing), 2);
  EXPECT_EQ(static_cast<int>(backup_type::numbered), 3);
  EXPECT_STREQ(plain_backup_suffix, "~");
}

// An abbreviation works when it can mean only one kind: "ne" begins only never, "no" only none and
// "nu" only numbered, while "n" alone would fit four words of four different kinds and is tested
// as an error below.
TEST(BackupWords, WordsAndAbbreviations) {
  struct case_ {
    const char *word;
    backup_type type;
  } cases[] = {
      {"none", backup_type::none},
      {"off", backup_type::none},
      {"o", backup_type::none},
      {"simple", backup_type::simple},
      {"s", backup_type::simple},
      {"never", backup_type::simple},
      {"ne", backup_type::simple},
      {"no", backup_type::none},
      {"existing", backup_type::numbered_existing},
      {"ex", backup_type::numbered_existing},
      {"nil", backup_type::numbered_existing},
      {"numbered", backup_type::numbered},
      {"nu", backup_type::numbered},
      {"t", backup_type::numbered},
      {nullptr, backup_type::numbered_existing},
      {"", backup_type::numbered_existing},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(backup_type_from_word("backup type", c.word), c.type) << (c.word ? c.word : "(none)");
  }
}

TEST(BackupWords, VersionControlDecidesWhenNoWordIsGiven) {
  struct case_ {
    std::optional<std::string> env;
    const char *word;
    backup_type type;
  } cases[] = {
      {"t", nullptr, backup_type::numbered},
      {"t", "", backup_type::numbered},
      {"", nullptr, backup_type::numbered_existing},
      {std::nullopt, nullptr, backup_type::numbered_existing},
      {"never", nullptr, backup_type::simple},
      {"off", "", backup_type::none},
      {"t", "simple", backup_type::simple},          // a word wins over the variable
      {"bogus", "numbered", backup_type::numbered},  // and the variable is not looked at
  };
  for (const auto &c : cases) {
    // Made anew for each case, so the variable has its former value again before the next case
    // sets its own.
    scoped_env env("VERSION_CONTROL", c.env);
    EXPECT_EQ(select_backup_type("backup type", c.word), c.type)
        << (c.env ? *c.env : "(unset)") << " / " << (c.word ? c.word : "(none)");
  }
}

// The matcher's failure action ends the program; in a child it writes a
// marker and exits so that the whole diagnostic can be checked.
void exiting_failure_action() {
  std::fputs("failure action\n", stderr);
  std::exit(1);
}

TEST(BackupWords, BadWordsEndTheProgramNamingTheirContext) {
  // Synonyms share a line because they are neighbours in the word table. The marker comes last,
  // which shows that the failure action runs only after the whole diagnostic is written.
  const std::string valid =
      "Valid arguments are:\n"
      "  - `none', `off'\n"
      "  - `simple', `never'\n"
      "  - `existing', `nil'\n"
      "  - `numbered', `t'\n"
      "failure action\n";
  // An empty or null word moves the blame to the variable, so the context in the message changes
  // to $VERSION_CONTROL. "numbered2" is longer than the word it resembles and so is no
  // abbreviation of it, and a quote inside the word is printed with a backslash.
  struct case_ {
    std::optional<std::string> env;
    const char *word;
    std::string first_line;
  } cases[] = {
      {std::nullopt, "x", "install: invalid argument `x' for `backup type'\n"},
      {std::nullopt, "n", "install: ambiguous argument `n' for `backup type'\n"},
      {std::nullopt, "numbered2", "install: invalid argument `numbered2' for `backup type'\n"},
      {"bogus", nullptr, "install: invalid argument `bogus' for `$VERSION_CONTROL'\n"},
      {"n", "", "install: ambiguous argument `n' for `$VERSION_CONTROL'\n"},
      {"it's", nullptr, "install: invalid argument `it\\'s' for `$VERSION_CONTROL'\n"},
  };
  for (const auto &c : cases) {
    auto result = testkit::run_in_child([&] {
      scoped_env env("VERSION_CONTROL", c.env);
      // Set inside the child, so the other tests keep the action they had.
      keyword_failure_action = exiting_failure_action;
      select_backup_type("backup type", c.word);
      // A bad word that was accepted would end up here and give status 0, which the check for
      // status 1 catches.
      return 0;  // not reached
    });
    EXPECT_EQ(result.status, 1) << c.first_line;
    EXPECT_EQ(result.err, c.first_line + valid);
  }
}

TEST(BackupNames, SimpleBackupsUseThePlainSuffix) {
  temp_dir dir;
  EXPECT_EQ(backup_of(dir / "f", backup_type::simple), dir / "f~");
  {
    scoped_suffix suffix(".bak");
    EXPECT_EQ(backup_of(dir / "f", backup_type::simple), dir / "f.bak");
  }
  {
    // Longer than the 15 bytes set aside for a numbered suffix, so the name buffer has to be sized
    // by this suffix.
    const char *long_suffix = ".a-rather-long-suffix-of-forty-characters";
    scoped_suffix suffix(long_suffix);
    EXPECT_EQ(backup_of(dir / "f", backup_type::simple), dir / "f" + long_suffix);
  }
  // Simple backups never look at existing numbered ones.
  touch_all(dir, {"f.~4~"});
  EXPECT_EQ(backup_of(dir / "f", backup_type::simple), dir / "f~");
  EXPECT_EQ(backup_of("f", backup_type::simple), "f~");
  EXPECT_EQ(backup_of("f/", backup_type::simple), "f~");
}

TEST(BackupNames, NumberedBackupsContinueTheHighestNumber) {
  // The next number follows the highest one and fills no gaps: 1 and 7 give 8. Numbers are
  // compared by value, not as text, so 10 beats 7, and "03" counts as 3. In the wrapping cases
  // 4294967298 is 2^32 + 2 and reads as 2, giving 3, while 2147483648 reads as negative and loses
  // to the starting 0.
  struct case_ {
    std::vector<std::string> present;
    backup_type type;
    std::string expected;
  } cases[] = {
      {{}, backup_type::numbered, "f.~1~"},
      {{"f.~1~", "f.~7~"}, backup_type::numbered, "f.~8~"},
      {{"f.~7~", "f.~1~", "f.~10~"}, backup_type::numbered, "f.~11~"},
      {{}, backup_type::numbered_existing, "f~"},
      {{"f~"}, backup_type::numbered_existing, "f~"},
      {{"f.~2~"}, backup_type::numbered_existing, "f.~3~"},
      {{"f.~03~"}, backup_type::numbered, "f.~4~"},
      // None of these is a numbered backup of f.
      {{"f.~3~x", "f.~~", "f.~3", "g.~9~", "ff.~9~", "f.~-4~", "f.~9~~", "f.~ 5~", "f~9~", "F.~9~",
        ".~9~"},
       backup_type::numbered_existing,
       "f~"},
      {{"f.~3~x", "f.~~", "f.~3", "g.~9~", "f.~2~"}, backup_type::numbered, "f.~3~"},
      // Numbers wrap around like a 32-bit int; negative ones never count.
      {{"f.~2147483648~"}, backup_type::numbered_existing, "f~"},
      {{"f.~4294967298~"}, backup_type::numbered, "f.~3~"},
      {{"f.~2147483647~"}, backup_type::numbered, "f.~-2147483648~"},
  };
  for (const auto &c : cases) {
    // A fresh directory for each case, since entries left from an earlier one would raise the
    // highest number.
    temp_dir dir;
    touch_all(dir, c.present);
    EXPECT_EQ(backup_of(dir / "f", c.type), dir / c.expected) << c.expected;
  }
}

TEST(BackupNames, NumbersAreLookedForInTheFilesDirectory) {
  // The two directories hold different numbers, 5 and 9, so the result tells which one was read: 6
  // means dir, 10 means the top. A missing directory counts as one without backups, which gives
  // the simple name.
  temp_dir top;
  testkit::make_dir(top / "dir");
  testkit::write_file(top / "dir/f.~5~", "");
  testkit::write_file(top / "f.~9~", "");
  scoped_cwd cwd(top.path());
  EXPECT_EQ(backup_of("dir/f", backup_type::numbered), "dir/f.~6~");
  EXPECT_EQ(backup_of("dir//f", backup_type::numbered), "dir//f.~6~");
  EXPECT_EQ(backup_of("f", backup_type::numbered), "f.~10~");
  EXPECT_EQ(backup_of("./f", backup_type::numbered_existing), "./f.~10~");
  EXPECT_EQ(backup_of("missing/f", backup_type::numbered_existing), "missing/f~");
  EXPECT_EQ(backup_of(top / "dir/f", backup_type::numbered_existing), top / "dir/f.~6~");
}

TEST(BackupNames, UnreadableDirectoryMeansNoNumberedBackups) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  testkit::make_dir(dir / "d", 0755);
  testkit::write_file(dir / "d/f.~4~", "");
  chmod((dir / "d").c_str(), 0311);  // searchable, not readable
  const std::string file = dir / "d/f";
  // Root reads the directory whatever its mode; the unprivileged user cannot.
  EXPECT_EQ(backup_of(file, backup_type::numbered_existing), dir / "d/f.~5~");
  auto result = testkit::run_in_child(
      [&] {
        // The child answers through its exit status, because a failed expectation inside it would
        // not be counted in this process.
        owned_text name(backup_name_for(file.c_str(), backup_type::numbered_existing));
        return name && std::string(name.get()) == file + "~" ? 0 : 1;
      },
      true);
  EXPECT_EQ(result.status, 0) << result.err;
}

// Given the directory's descriptor, the numbers are read and the limit on
// a name is asked through it: the directory renamed away, and another put
// under its name, changes nothing.
TEST(BackupNames, TheDirectoryIsReachedThroughItsDescriptor) {
  temp_dir top;
  testkit::make_dir(top / "dir");
  testkit::write_file(top / "dir/f.~5~", "");
  // O_PATH is enough here: the directory is opened again for reading as "." relative to this
  // descriptor.
  const int fd = open((top / "dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename((top / "dir").c_str(), (top / "moved").c_str()), 0);
  testkit::make_dir(top / "dir");
  // A lookup by name would find this 9 and answer 10; the descriptor still leads to the moved
  // directory with its 5, so 6 is expected.
  testkit::write_file(top / "dir/f.~9~", "");
  const std::string file = top / "dir/f";
  owned_text name(backup_name_for(file.c_str(), backup_type::numbered_existing, nullptr, fd));
  EXPECT_STREQ(name.get(), (file + ".~6~").c_str());
  EXPECT_EQ(highest_backup_number_in(fd, "f"), 5);
  // A name cut to fit the limit asked of the descriptor.
  const std::string long_file = top / ("dir/" + std::string(254, 'a'));
  // The moved directory has no backup of this long name, so the suffix would be ".~1~": 254 + 4 =
  // 258 is over 255. One byte is still free, and the replacement "~" takes it.
  owned_text cut(backup_name_for(long_file.c_str(), backup_type::numbered, nullptr, fd));
  EXPECT_STREQ(cut.get(), (long_file + "~").c_str());
  // The naming functions only borrow the descriptor, so closing it stays with the caller.
  close(fd);
}

TEST(BackupNames, ComponentsStayWithinTheNameLimit) {
  temp_dir dir;
  // The expected names below are worked out for a limit of 255 and would be wrong under another
  // one.
  ASSERT_EQ(pathconf(dir.path().c_str(), _PC_NAME_MAX), 255);
  const std::string n251(251, 'a'), n252(252, 'b'), n253(253, 'c'), n254(254, 'd'), n255(255, 'e');
  // A numbered suffix takes 4 bytes here: 251 + 4 = 255 just fits, 252 + 4 = 256 does not, so that
  // name gets "~" alone. A base of 255 bytes has no room even for that, and its last byte is
  // overwritten.
  struct case_ {
    std::string base;
    backup_type type;
    std::string expected;
  } cases[] = {
      {n251, backup_type::numbered, n251 + ".~1~"},  // exactly 255
      {n252, backup_type::numbered, n252 + "~"},
      {n253, backup_type::numbered, n253 + "~"},
      {n254, backup_type::simple, n254 + "~"},  // exactly 255
      {n254, backup_type::numbered, n254 + "~"},
      {n255, backup_type::simple, std::string(254, 'e') + "~"},
      {n255, backup_type::numbered, std::string(254, 'e') + "~"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(backup_of(dir / c.base, c.type), dir / c.expected) << c.base.size();
    // The same name without a directory part takes another path: the limit is then asked of "."
    // instead of the directory cut out of the name.
    scoped_cwd cwd(dir.path());
    EXPECT_EQ(backup_of(c.base, c.type), c.expected) << c.base.size();
  }
  // The shortened name is one the file system accepts.
  std::string made = backup_of(dir / n255, backup_type::simple);
  testkit::write_file(made, "");
  EXPECT_TRUE(testkit::exists(made));
}

TEST(BackupNames, AppendSuffixInPlace) {
  temp_dir dir;
  // The suffix ".~12345~" has 8 bytes, so 250 + 8 passes 255 and "#" is added instead. With 255
  // bytes and a slash, the slash is not counted and the last byte of the name becomes "%".
  struct case_ {
    std::string name;
    const char *suffix;
    char replacement;
    std::string expected;
  } cases[] = {
      {"f", "~", '~', "f~"},
      {"f/", "~", '~', "f~"},  // trailing slashes are replaced
      {"a/b//", ".old", '~', "a/b.old"},
      {dir / std::string(250, 'x'), ".~12345~", '#', dir / std::string(250, 'x') + "#"},
      {dir / std::string(255, 'y') + "/", "~", '%', dir / std::string(254, 'y') + "%"},
      {std::string(250, 'z'), ".~1~", '~', std::string(250, 'z') + ".~1~"},
  };
  for (const auto &c : cases) {
    std::vector<char> buffer(c.name.begin(), c.name.end());
    // The suffix is written in place, so the caller must provide room for name, suffix and
    // terminator. The zeros added here also end the copied name, which came over without its
    // terminator.
    buffer.resize(c.name.size() + std::strlen(c.suffix) + 1, '\0');
    append_suffix_within_limit(buffer.data(), c.suffix, c.replacement);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
}

TEST(BackupNumbers, EntriesThatCountAndThoseThatDoNot) {
  // Works out the expected value in unsigned 32-bit steps, where overflow is defined to wrap, for
  // a number too long to write as an int.
  auto wrapped = [](const char *digits) {
    std::uint32_t n = 0;
    for (const char *p = digits; *p; ++p) n = n * 10u + static_cast<std::uint32_t>(*p - '0');
    return static_cast<int>(n);
  };
  // A result of 0 stands both for "no match" and for the number 0, so "f.~0~" looks like an entry
  // that is no backup. A sign is not a digit: in "f.~+9~" reading stops at once and the closing
  // "~" is not found.
  struct case_ {
    const char *base;
    const char *entry;
    std::size_t base_length;
    int expected;
  } cases[] = {
      {"f", "f.~1~", 1, 1},
      {"f", "f.~03~", 1, 3},
      {"f", "f.~0~", 1, 0},
      {"f", "f.~~", 1, 0},
      {"f", "f.~3", 1, 0},
      {"f", "f.~3~x", 1, 0},
      {"f", "f.~3~~", 1, 0},
      {"f", "f~3~", 1, 0},
      {"f", "f.3~", 1, 0},
      {"f", "g.~9~", 1, 0},
      {"f", "f.~+9~", 1, 0},
      {"f//", "f.~2~", 1, 2},  // the base's trailing slashes are not compared
      {"file", "fi", 4, 0},    // shorter than the base: not read past its end
      {"file", "", 4, 0},
      {"file", "file.~12~", 2, 0},  // "fi" is followed by 'l', not ".~"
      {"fi", "fi.~12~", 2, 12},
      {"f", "f.~2147483647~", 1, INT_MAX},
      {"f", "f.~2147483648~", 1, INT_MIN},
      {"f", "f.~4294967297~", 1, 1},
      {"f", "f.~99999999999999999999~", 1, wrapped("99999999999999999999")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(backup_number_in(c.base, c.entry, c.base_length), c.expected) << c.entry;
}

TEST(BackupNumbers, HighestInADirectory) {
  temp_dir dir;
  EXPECT_EQ(highest_backup_number("f", dir.path().c_str()), 0);
  EXPECT_EQ(highest_backup_number("f", (dir / "missing").c_str()), 0);
  testkit::write_file(dir / "plain", "");
  EXPECT_EQ(highest_backup_number("f", (dir / "plain").c_str()), 0);  // not a directory
  // 4294967295 wraps to -1, so it does not hide the smaller positive numbers.
  touch_all(dir, {"f.~3~", "f.~12~", "f.~x~", "g.~99~", "f.~4294967295~"});
  testkit::make_dir(dir / "f.~20~");  // any kind of entry counts
  // Only entry names are read and nothing is followed, so a dangling link counts like a file.
  testkit::make_symlink("nowhere", dir / "f.~15~");
  EXPECT_EQ(highest_backup_number("f", dir.path().c_str()), 20);
  EXPECT_EQ(highest_backup_number("f/", dir.path().c_str()), 20);
  EXPECT_EQ(highest_backup_number("g", dir.path().c_str()), 99);
  EXPECT_EQ(highest_backup_number("h", dir.path().c_str()), 0);
}

// Through a descriptor too; a directory that cannot be read says why.
TEST(BackupNumbers, HighestInADirectoryOpenAsADescriptor) {
  temp_dir dir;
  // More entries than one reading of the directory returns.
  for (int i = 1; i <= 3000; ++i) testkit::write_file(dir / ("f.~" + std::to_string(i) + "~"), "");
  const int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Starts at a value that is neither success nor an errno, so the 0 checked below must have been
  // written by the call.
  int failure = -1;
  EXPECT_EQ(highest_backup_number_in(fd, "f", &failure), 3000);
  EXPECT_EQ(failure, 0);
  close(fd);
  // The rest needs root to switch to an unprivileged user. It returns rather than skips because
  // the first half has already been checked.
  if (!testkit::running_as_root()) return;
  ASSERT_EQ(chmod(dir.path().c_str(), 0311), 0);  // searchable, not readable
  auto result = testkit::run_in_child(
      [&] {
        // Opening with O_PATH needs no read permission on the directory itself, so this succeeds;
        // the later open for reading is what fails with EACCES.
        const int searchable = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int unread = 0;
        return searchable >= 0 && highest_backup_number_in(searchable, "f", &unread) == 0 &&
                       unread == EACCES
                   ? 0
                   : 1;
      },
      true);
  EXPECT_EQ(result.status, 0) << result.err;
  chmod(dir.path().c_str(), 0755);
}

TEST(BackupNumbers, ManyEntriesAndNoDescriptorLeft) {
  temp_dir dir;
  for (int i = 1; i <= 500; ++i)
    testkit::write_file(dir / ("f.~" + std::to_string(i * 3) + "~"), "");
  // open returns the lowest free descriptor number, so getting the same number before and after
  // the calls shows that they left none open.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  EXPECT_EQ(highest_backup_number("f", dir.path().c_str()), 1500);
  EXPECT_EQ(backup_of(dir / "f", backup_type::numbered), dir / "f.~1501~");
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(after, before);  // the directory stream was closed
}

}  // namespace
