// What install guarantees against hostile names and racing users: no name
// reaches the terminal with its control bytes, a copy is never more open
// while it is made than its source or its final mode, and a destination
// that is a symbolic link is replaced, never written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_names.h"
#include "tests/faults_support.h"

namespace {

using faults::install;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// Escape sequences that would retitle or clear a terminal, a carriage
// return that would overwrite the line, a bell, DEL, and in UTF-8 the
// one-character control sequence introducer U+009B and an invalid byte.
const std::string hostile =
    "a\x1b]0;owned\x07\x1b[2J\r\nfake: line\x7f\xc2\x9b"
    "1m\xff";

// Every byte of the text is printable (in the given locale) or a newline
// that ends one of the expected number of lines.
void expect_safe_for_a_terminal(const std::string &text, std::size_t lines, bool utf8) {
  std::size_t newlines = 0;
  if (utf8) {
    locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(locale, nullptr);
    locale_t old = uselocale(locale);
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '\n') {
        ++newlines;
        ++i;
        continue;
      }
      wchar_t wide;
      std::size_t n = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
      ASSERT_TRUE(n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2) && n != 0)
          << "invalid sequence at " << i << " in " << text;
      EXPECT_TRUE(std::iswprint(static_cast<wint_t>(wide))) << "at " << i << " in " << text;
      i += n;
    }
    uselocale(old);
    freelocale(locale);
  } else {
    for (unsigned char c : text) {
      if (c == '\n') {
        ++newlines;
        continue;
      }
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << text;
    }
  }
  EXPECT_EQ(newlines, lines) << text;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}

struct message_case {
  const char *name;
  std::function<std::vector<std::string>(const temp_dir &)> args;
  std::size_t error_lines;
  std::size_t output_lines;
};

void PrintTo(const message_case &c, std::ostream *os) {
  *os << c.name;
}

std::vector<std::string> words(std::initializer_list<std::string> list) {
  return list;
}

const message_case message_cases[] = {
    {"missing_source",
     [](const temp_dir &d) {
       return words({d / hostile, d / "dst"});
     },
     1, 0},
    {"source_is_a_directory",
     [](const temp_dir &d) {
       testkit::make_dir(d / hostile);
       return words({d / hostile, d / "dst"});
     },
     1, 0},
    {"destination_cannot_be_created",
     [](const temp_dir &d) {
       write_file(d / "src", "x");
       return words({d / "src", d / (hostile + "/" + hostile)});
     },
     1, 0},
    {"announced_copy_with_backup",
     [](const temp_dir &d) {
       write_file(d / hostile, "x");
       write_file(d / (hostile + ".dst"), "old");
       return words({"-v", "-b", d / hostile, d / (hostile + ".dst")});
     },
     0, 1},
    {"directory_path_is_a_file",
     [](const temp_dir &d) {
       write_file(d / hostile, "x");
       return words({"-d", d / (hostile + "/sub")});
     },
     1, 0},
    {"announced_directories",
     [](const temp_dir &d) {
       return words({"-d", "-v", d / (hostile + "/" + hostile)});
     },
     2, 0},
    {"last_operand_not_a_directory",
     [](const temp_dir &d) {
       return words({"a", "b", d / hostile});
     },
     2, 0},
    {"invalid_mode",
     [](const temp_dir &) {
       return words({"-m", hostile, "a", "b"});
     },
     1, 0},
    {"invalid_user",
     [](const temp_dir &) {
       return words({"-o", hostile, "a", "b"});
     },
     1, 0},
    {"invalid_group",
     [](const temp_dir &) {
       return words({"-g", hostile, "a", "b"});
     },
     1, 0},
    // The keyword matcher's report, its list of valid words and the hint.
    {"invalid_backup_word",
     [](const temp_dir &) {
       return words({"--backup=" + hostile, "a", "b"});
     },
     7, 0},
    // The option readers' complaints and the hint.
    {"unrecognized_option",
     [](const temp_dir &) {
       return words({"--" + hostile, "a", "b"});
     },
     2, 0},
    {"invalid_short_option",
     [](const temp_dir &) {
       return words({"-" + hostile, "a", "b"});
     },
     2, 0},
    {"ambiguous_option",
     [](const temp_dir &) {
       return words({"--ver=" + hostile, "a", "b"});
     },
     2, 0},
    // The warning (two lines), then the keyword matcher's complaint.
    {"obsolete_option_word",
     [](const temp_dir &) {
       return words({"-V", hostile, "a", "b"});
     },
     9, 0},
};

class HostileNames : public testing::TestWithParam<message_case> {};

TEST_P(HostileNames, NeverReachTheTerminalRaw) {
  const message_case &c = GetParam();
  for (const char *locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    temp_dir dir;
    testkit::run_spec spec;
    spec.env = {"PATH=/usr/bin:/bin", std::string("LC_ALL=") + locale};
    auto r = install(c.args(dir), spec);
    bool utf8 = locale[1] == '.';
    expect_safe_for_a_terminal(r.err, c.error_lines, utf8);
    expect_safe_for_a_terminal(r.out, c.output_lines, utf8);
  }
}

INSTANTIATE_TEST_SUITE_P(Install, HostileNames, testing::ValuesIn(message_cases),
                         testkit::case_name<message_case>);

// The entries of the directory other than `known`.
std::vector<std::string> new_entries(const std::string &directory,
                                     const std::vector<std::string> &known) {
  std::vector<std::string> found;
  for (const std::string &name : install_test::entries(directory))
    if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
  return found;
}

// Installs a set-user-ID FIFO that everybody may read and write with -m 640
// as `installed`, feeding it in two parts; between them, once install has
// had time to copy the first, `look` is called again and again until it
// says it has seen enough (or two seconds have passed).
void install_from_a_slow_fifo(const temp_dir &dir, const std::function<bool()> &look) {
  const std::string fifo = dir / "source", destination = dir / "installed";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 04777), 0);
  std::thread feeder([&] {
    int fd = testkit::open_fifo_for_writing(fifo);
    if (fd < 0) return;
    if (write(fd, "first\n", 6) == 6) {
      for (int i = 0; i < 400 && !look(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (write(fd, "second\n", 7) != 7) {
      }
    }
    close(fd);
  });
  auto r = install({"-m", "640", fifo, destination});
  feeder.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(destination), "first\nsecond\n");
  EXPECT_EQ(testkit::mode_of(destination), 0640u);
}

// Replacing a file: the copy, under its temporary name, is never more open
// than its owner while install waits for the rest of the data, and the
// destination still holds the old file.
TEST(CopyModes, NeverMoreOpenWhileCopyingThanAtTheEnd) {
  temp_dir dir;
  write_file(dir / "installed", "old\n", 0644);
  mode_t seen = 0;
  bool looked = false;
  std::string destination_meanwhile;
  install_from_a_slow_fifo(dir, [&] {
    for (const std::string &name : new_entries(dir.path(), {"source", "installed"})) {
      struct stat status;
      if (lstat((dir / name).c_str(), &status) == 0 && status.st_size == 6) {
        seen = status.st_mode & 07777;
        looked = true;
        destination_meanwhile = read_file(dir / "installed");
      }
    }
    return looked;
  });
  ASSERT_TRUE(looked);
  EXPECT_EQ(seen & 07077, 0u) << "mode while copying: " << std::oct << seen;
  EXPECT_EQ(destination_meanwhile, "old\n");
}

// A new destination: the copy has no name at all until it is complete, so
// nobody can open it by one.
TEST(CopyModes, ANewFileHasNoNameUntilItIsComplete) {
  temp_dir dir;
  std::vector<std::string> meanwhile;
  int looks = 0;
  install_from_a_slow_fifo(dir, [&] {
    for (const std::string &name : new_entries(dir.path(), {"source"})) meanwhile.push_back(name);
    return ++looks == 40;
  });
  EXPECT_EQ(meanwhile, std::vector<std::string>{});
}

TEST(DestinationLinks, ALinkToAFileIsReplacedAndItsTargetLeftAlone) {
  temp_dir dir;
  write_file(dir / "src", "new contents");
  write_file(dir / "precious", "must not change", 0600);
  testkit::make_symlink(dir / "precious", dir / "dst");
  auto r = install({"-m", "644", dir / "src", dir / "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "dst").st_mode));
  EXPECT_EQ(read_file(dir / "dst"), "new contents");
  EXPECT_EQ(read_file(dir / "precious"), "must not change");
  EXPECT_EQ(testkit::mode_of(dir / "precious"), 0600u);
}

// A dangling link is replaced too: nothing is made where it points.
TEST(DestinationLinks, ADanglingLinkIsReplacedAndNothingMadeWhereItPoints) {
  temp_dir dir;
  write_file(dir / "src", "new contents");
  testkit::make_dir(dir / "elsewhere");
  testkit::make_symlink(dir / "elsewhere/made", dir / "dst");
  auto r = install({"-m", "644", dir / "src", dir / "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "dst").st_mode));
  EXPECT_EQ(read_file(dir / "dst"), "new contents");
  EXPECT_EQ(testkit::mode_of(dir / "dst"), 0644u);
  EXPECT_EQ(install_test::entries(dir / "elsewhere"), std::vector<std::string>{});
}

// Root installing into a world-writable sticky directory (such as /tmp)
// where another user planted a link to a place only root may write: the
// link is replaced and nothing is made where it points, whatever the
// kernel's protection of links says.
TEST(DestinationLinks, AnotherUsersLinkInAStickyDirectoryIsReplacedNotFollowed) {
  if (!testkit::running_as_root()) GTEST_SKIP() << testkit::needs_root;
  temp_dir dir;
  write_file(dir / "src", "new contents");
  testkit::make_dir(dir / "shared", 01777);
  testkit::make_dir(dir / "root-only", 0755);
  testkit::make_symlink(dir / "root-only/planted", dir / "shared/dst");
  ASSERT_EQ(
      lchown((dir / "shared/dst").c_str(), testkit::unprivileged_uid, testkit::unprivileged_gid),
      0);
  auto r = install({dir / "src", dir / "shared/dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(testkit::lstat_of(dir / "shared/dst").st_mode));
  EXPECT_EQ(testkit::lstat_of(dir / "shared/dst").st_uid, 0u);
  EXPECT_FALSE(exists(dir / "root-only/planted"));
}

}  // namespace
