// Destinations whose whole name is at the kernel's limit (4,095 bytes and
// the terminating zero) or just below it, with a short last component:
// installed new, over an old file, and with a backup, whose own whole name
// may then pass the limit.  A whole name of 4,096 bytes or more is refused
// with the system's "File name too long", by the message that reports the
// destination's status, and nothing is made; a name made beside the
// destination is shown whole only where it fits that limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/failio_run.h"
#include "tests/faults_support.h"

namespace {

using faults::diagnostic;
using install_test::install;
using testkit::q;
using testkit::temp_dir;
using testkit::write_file;

// The longest whole name the kernel takes.
constexpr std::size_t longest_name = 4095;

// Makes the directory `path` (its parent exists) relative to `parent_fd`
// and opens it: the descriptor, or -1.
int make_and_open(int parent_fd, const std::string &name) {
  if (mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A directory below `base` whose whole name is exactly `length` bytes,
// made of components shorter than the 255 bytes one may have, one at a
// time, so that it may be longer than any whole name the kernel takes.
// `tag` tells its last component apart from others of the same length.
std::string deep_directory(const std::string &base, std::size_t length, char tag) {
  std::string path = base;
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int level = 0;
  while (fd >= 0 && path.size() < length) {
    const std::size_t remaining = length - path.size();
    // Each component costs its length and a slash; none is left too short
    // for the last one.
    std::size_t component = remaining - 1;
    if (remaining > 255) component = remaining - 251 >= 2 ? 250 : 200;
    const char letter = remaining > 255 ? static_cast<char>('a' + level++ % 26) : tag;
    const std::string name(component, letter);
    const int next = make_and_open(fd, name);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd < 0) ADD_FAILURE() << "cannot make a directory " << length << " bytes long";
  if (fd >= 0) close(fd);
  return path;
}

// The directory `path` opened one component at a time after `base`.
int open_deep(const std::string &base, const std::string &path) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = base.size() + 1;
  while (fd >= 0 && at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const int next = openat(fd, path.substr(at, slash - at).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    at = slash + 1;
  }
  return fd;
}

// What the name `name` in the directory open as `fd` holds ("" when it
// is not there), and its permission bits.
struct found_file {
  bool there = false;
  std::string contents;
  mode_t mode = 0;
  uid_t owner = 0;
};

found_file look_up(int fd, const std::string &name) {
  found_file found;
  int file = openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return found;
  struct stat status;
  if (fstat(file, &status) == 0) {
    found.there = true;
    found.mode = status.st_mode & 07777;
    found.owner = status.st_uid;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(file, buffer, sizeof buffer)) > 0)
    found.contents.append(buffer, static_cast<std::size_t>(n));
  close(file);
  return found;
}

// What becomes of the old destination.
enum class replaced { no_old_file, old_file, simple_backup, numbered_backup };

struct long_name_case {
  const char *name;
  replaced old;
  bool unprivileged;
};

void PrintTo(const long_name_case &c, std::ostream *os) {
  *os << c.name;
}

const long_name_case installed_cases[] = {
    {"new", replaced::no_old_file, false},
    {"over_an_old_file", replaced::old_file, false},
    {"with_a_simple_backup", replaced::simple_backup, false},
    {"with_a_numbered_backup", replaced::numbered_backup, false},
    {"new_unprivileged", replaced::no_old_file, true},
    {"over_an_old_file_unprivileged", replaced::old_file, true},
    {"with_a_simple_backup_unprivileged", replaced::simple_backup, true},
    {"with_a_numbered_backup_unprivileged", replaced::numbered_backup, true},
};

class LongNamesInstalled : public testing::TestWithParam<long_name_case> {};

TEST_P(LongNamesInstalled, UpToTheLimit) {
  const long_name_case &c = GetParam();
  if (c.unprivileged && !testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  write_file(dir / "src", "new contents\n");
  const std::vector<std::string> lasts = {"f", "ab", "bin", "prog", "x.sh"};
  for (std::size_t length = longest_name - 17; length <= longest_name; ++length) {
    const std::string last = lasts[length % lasts.size()];
    SCOPED_TRACE(std::to_string(length) + " bytes, last component " + last);
    const std::string directory =
        deep_directory(dir.path(), length - 1 - last.size(), static_cast<char>('A' + length % 26));
    const std::string dest = directory + "/" + last;
    ASSERT_EQ(dest.size(), length);
    if (c.unprivileged) testkit::give_to_unprivileged(directory);
    if (c.old != replaced::no_old_file) {
      write_file(dest, "old contents\n", 0640);
      if (c.unprivileged) testkit::give_to_unprivileged(dest);
    }
    std::vector<std::string> args;
    if (c.old == replaced::simple_backup) args.push_back("--backup=simple");
    if (c.old == replaced::numbered_backup) args.push_back("--backup=numbered");
    args.insert(args.end(), {dir / "src", dest});
    testkit::run_spec spec;
    spec.unprivileged = c.unprivileged;
    const auto r = install(args, spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The backup's whole name may pass the limit: everything is looked at
    // from the directory.
    const int fd = open_deep(dir.path(), directory);
    ASSERT_GE(fd, 0);
    const found_file installed = look_up(fd, last);
    EXPECT_EQ(installed.contents, "new contents\n");
    EXPECT_EQ(installed.mode, 0755u);
    EXPECT_EQ(installed.owner, c.unprivileged ? testkit::unprivileged_uid : 0u);
    std::vector<std::string> expected = {last};
    if (c.old == replaced::simple_backup) expected.push_back(last + "~");
    if (c.old == replaced::numbered_backup) expected.push_back(last + ".~1~");
    if (expected.size() > 1) {
      const found_file backup = look_up(fd, expected[1]);
      EXPECT_EQ(backup.contents, "old contents\n") << expected[1];
      EXPECT_EQ(backup.mode, 0640u);
    }
    close(fd);
    EXPECT_EQ(install_test::entries(directory), expected) << "in " << directory.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Install, LongNamesInstalled, testing::ValuesIn(installed_cases),
                         testkit::case_name<long_name_case>);

// A temporary file beside a destination below the limit that cannot be
// removed after a failure is reported by its whole name only where that
// fits the limit: at 4,096 bytes or more, by its own name alone.
TEST(LongNamesLeftOver, AreNamedByWhatTheKernelTakes) {
  if (failio::library == nullptr) GTEST_SKIP() << failio::no_library;
  const std::size_t temporary_length = std::strlen(".brindle-") + 10;
  for (const std::size_t whole : {longest_name - 1, longest_name, longest_name + 1}) {
    SCOPED_TRACE(std::to_string(whole) + " bytes beside the destination");
    temp_dir dir;
    write_file(dir / "src", "new contents\n");
    const std::string directory = deep_directory(dir.path(), whole - 1 - temporary_length,
                                                 static_cast<char>('A' + whole % 26));
    const std::string dest = directory + "/f";
    write_file(dest, "old contents\n", 0640);
    testkit::run_spec spec;
    // The mode cannot be given, and the file made for it cannot be
    // removed again.
    failio::arming failing;
    failing.plan = "fchmod:1:EIO,unlinkat:1:EIO";
    failio::report_place reports;
    const failio::armed_run run =
        failio::run_program("install", {dir / "src", dest}, spec, failing, reports.file("report"));
    const std::string left = whole <= longest_name ? directory + "/.brindle-*" : ".brindle-*";
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(install_test::mark_temporary_names(run.result.err),
              diagnostic("cannot change permissions of " + q(dest) + ": " + std::strerror(EIO)) +
                  diagnostic("cannot remove " + q(left) + ": " + std::strerror(EIO)));
    const int fd = open_deep(dir.path(), directory);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(look_up(fd, "f").contents, "old contents\n");
    close(fd);
    EXPECT_EQ(install_test::entries(directory).size(), 2u) << "the file left over is not there";
  }
}

// A whole name past the limit: the directory part's length (what is
// before the last slash) and the last component; the form of the command
// line: the destination named (with -D too), or a directory to install
// into (the directory part), or the directory itself named as the
// destination (whose last component is then the last one here).
struct too_long_case {
  std::size_t directory_length;
  std::string last;
  enum { named, leading_dirs, into_directory, target_directory, directory_named } form;
  bool backup;
};

std::string describe(const too_long_case &c) {
  static const char *forms[] = {"named", "with -D", "into a directory", "with -t",
                                "the directory named"};
  return std::to_string(c.directory_length + 1 + c.last.size()) + " bytes, directory part " +
         std::to_string(c.directory_length) + ", " + forms[c.form] + (c.backup ? ", -b" : "");
}

// Each case is refused with the report of the destination's status and
// makes nothing.
void expect_refused(const too_long_case &c) {
  SCOPED_TRACE(describe(c));
  temp_dir dir;
  const std::string directory = deep_directory(dir.path(), c.directory_length, 'Z');
  const std::string dest = directory + "/" + c.last;
  ASSERT_GE(dest.size(), longest_name + 1);
  // A source whose last component is the destination's, for the forms
  // that install into a directory.
  const std::string source = dir / c.last;
  write_file(source, "new contents\n");
  std::vector<std::string> args;
  if (c.backup) args.push_back("-b");
  switch (c.form) {
    case too_long_case::named:
      args.insert(args.end(), {source, dest});
      break;
    case too_long_case::leading_dirs:
      args.insert(args.end(), {"-D", source, dest});
      break;
    case too_long_case::into_directory:
      args.insert(args.end(), {source, directory});
      break;
    case too_long_case::target_directory:
      args.insert(args.end(), {"-t", directory, source});
      break;
    case too_long_case::directory_named:
      ASSERT_EQ(mkdirat(open_deep(dir.path(), directory), c.last.c_str(), 0755), 0);
      args.insert(args.end(), {source, dest});
      break;
  }
  const auto r = install(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic("cannot stat " + q(dest) + ": " + std::strerror(ENAMETOOLONG)));
  EXPECT_EQ(r.out, "");
  const int fd = open_deep(dir.path(), directory);
  ASSERT_GE(fd, 0);
  std::vector<std::string> left;
  if (c.form == too_long_case::directory_named) {
    struct stat status;
    EXPECT_EQ(fstatat(fd, c.last.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    const int inner = openat(fd, c.last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(look_up(inner, c.last).there) << "installed into the directory all the same";
    close(inner);
  } else {
    EXPECT_FALSE(look_up(fd, c.last).there) << "installed all the same";
  }
  close(fd);
}

// Whose directory part alone reaches the limit with its slash.
TEST(LongNamesRefused, WhenTheDirectoryPartIsTooLongToo) {
  const too_long_case cases[] = {
      {4095, "f", too_long_case::named, false},
      {4095, "f", too_long_case::named, true},
      {4095, "f", too_long_case::leading_dirs, false},
      {4095, "file", too_long_case::into_directory, false},
      {4200, "f", too_long_case::named, false},
      {4200, "f", too_long_case::leading_dirs, true},
  };
  for (const too_long_case &c : cases) expect_refused(c);
}

// Whose directory part is within the limit but the whole name is not.
TEST(LongNamesRefused, WhenOnlyTheWholeNameIsTooLong) {
  const too_long_case cases[] = {
      {4094, "f", too_long_case::named, false},
      {4094, "f", too_long_case::named, true},
      {4091, "file", too_long_case::named, false},
      {4000, std::string(200, 'f'), too_long_case::named, false},
      {4092, "file", too_long_case::leading_dirs, false},
      {4092, "file", too_long_case::into_directory, false},
      {4092, "file", too_long_case::target_directory, true},
      {4095, "file", too_long_case::target_directory, false},
      {4094, "d", too_long_case::directory_named, false},
  };
  for (const too_long_case &c : cases) expect_refused(c);
}

}  // namespace
