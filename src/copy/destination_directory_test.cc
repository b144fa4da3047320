// The destination's directory: opened by the name before the last
// component, or the working directory; a descriptor borrowed is never
// closed, and one taken over is closed once, by its new holder.
#include "copy/destination_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures.h"

namespace {

using testkit::temp_dir;

bool open_descriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// A destination's directory is opened by the name before its last
// component, which the kernel takes only below PATH_MAX bytes with its
// terminating zero: one that long is refused without being opened.
TEST(DestinationDirectory, IsRefusedAtTheLimit) {
  for (const std::size_t length : {std::size_t{PATH_MAX} - 1, std::size_t{PATH_MAX}}) {
    SCOPED_TRACE(length);
    // A name no directory has, in components the kernel takes: only the
    // length of the whole decides what is said.
    std::string name = "/";
    while (name.size() < length)
      name += std::string(std::min<std::size_t>(200, length - name.size() - 1), 'd') + "/";
    name += "f";
    destination_directory directory;
    errno = 0;
    EXPECT_EQ(directory.open_for(name.c_str(), name.c_str() + length), -1);
    EXPECT_EQ(errno, length < PATH_MAX ? ENOENT : ENAMETOOLONG);
    EXPECT_FALSE(directory.is_open());
  }
}

TEST(DestinationDirectory, IsTheWorkingDirectoryWithoutADirectoryPart) {
  const char name[] = "file";
  destination_directory directory;
  ASSERT_EQ(directory.open_for(name, name), 0);
  EXPECT_TRUE(directory.is_open());
  EXPECT_EQ(directory.fd(), AT_FDCWD);
}

TEST(DestinationDirectory, IsTheDirectoryBeforeTheLastComponent) {
  temp_dir dir;
  testkit::write_file(dir / "inside", "x");
  const std::string name = dir / "inside";
  destination_directory directory;
  ASSERT_EQ(directory.open_for(name.c_str(), name.c_str() + name.size() - 6), 0);
  struct stat there;
  EXPECT_EQ(fstatat(directory.fd(), "inside", &there, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(DestinationDirectory, ABorrowedDescriptorStaysOpenATakenOneIsClosedOnce) {
  temp_dir dir;
  const std::string name = dir / "f";
  const int borrowed = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(borrowed, 0);
  {
    destination_directory directory;
    directory.borrow(borrowed);
    EXPECT_EQ(directory.fd(), borrowed);
  }
  EXPECT_TRUE(open_descriptor(borrowed));
  close(borrowed);

  destination_directory first;
  ASSERT_EQ(first.open_for(name.c_str(), name.c_str() + name.size() - 1), 0);
  const int opened = first.fd();
  destination_directory second;
  second.take(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.fd(), opened);
  first.reset();
  EXPECT_TRUE(open_descriptor(opened));
  second.reset();
  EXPECT_FALSE(open_descriptor(opened));
  EXPECT_FALSE(second.is_open());
}

}  // namespace
