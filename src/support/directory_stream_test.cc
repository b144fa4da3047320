/*
 * Tests the scoped stream against real directories, using the lowest free descriptor number to
 * show whether a scope left anything open. One test reads a directory and closes it once through
 * the destructor and once by hand. The other attempts each open in a child process, whose exit
 * status carries the errno back to be compared with the table.
 */
#include "support/directory_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/in_child.h"

namespace {

// The lowest free descriptor: the same before and after a scope exactly
// when the scope left nothing open.
int lowest_free_descriptor() {
  // POSIX open returns the lowest unused number, so the value still serves for comparison once the
  // descriptor is closed.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

TEST(DirectoryStream, ReadsAndClosesOnEveryPath) {
  testkit::temp_dir dir;
  testkit::write_file(dir / "a", "");
  testkit::make_dir(dir / "b");
  const int free_before = lowest_free_descriptor();
  {
    directory_stream stream(dir.path().c_str());
    ASSERT_NE(stream.get(), nullptr);
    // Not inherited by the strip child.
    EXPECT_NE(fcntl(dirfd(stream.get()), F_GETFD) & FD_CLOEXEC, 0);
    // A set, because readdir promises no order.
    std::set<std::string> names;
    while (const dirent *entry = readdir(stream.get())) names.insert(entry->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  }
  EXPECT_EQ(lowest_free_descriptor(), free_before);

  {
    directory_stream stream(dir.path().c_str());
    ASSERT_NE(stream.get(), nullptr);
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(stream.get(), nullptr);
    // Checked inside the scope, so the explicit close must have freed the descriptor, not the
    // destructor.
    EXPECT_EQ(lowest_free_descriptor(), free_before);
    EXPECT_TRUE(stream.close());  // closed already: nothing is closed twice
  }
  EXPECT_EQ(lowest_free_descriptor(), free_before);
}

TEST(DirectoryStream, UnopenableDirectoriesGiveNoStream) {
  testkit::temp_dir dir;
  testkit::write_file(dir / "file", "");
  testkit::make_dir(dir / "locked", 0700);
  struct {
    std::string name;
    int errnum;
    bool unprivileged;
  } const cases[] = {
      {dir / "missing", ENOENT, false},
      {dir / "file", ENOTDIR, false},
      {"", ENOENT, false},
      // Its owner reads it; the unprivileged user cannot.
      {dir / "locked", 0, false},
      {dir / "locked", EACCES, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + (c.unprivileged ? " unprivileged" : ""));
    if (c.unprivileged && !testkit::running_as_root()) continue;
    auto child = testkit::run_in_child(
        [&] {
          errno = 0;
          directory_stream stream(c.name.c_str());
          // Read before close(), which could overwrite errno; a successful open counts as 0
          // whatever errno holds.
          const int opened_errno = stream.get() == nullptr ? errno : 0;
          if (!stream.close()) return 200;
          return opened_errno;
        },
        c.unprivileged);
    EXPECT_EQ(child.status, c.errnum) << child.err;
  }
}

}  // namespace
