// The directory of a destination, open for the calls that name something
// in it: looked up once, so that another user cannot swap it between two
// steps, and so that any destination the kernel accepts can be made,
// whatever the length of its whole name.
#pragma once

#include <unistd.h>

class destination_directory {
 public:
  destination_directory() = default;
  ~destination_directory() { reset(); }
  destination_directory(const destination_directory &) = delete;
  destination_directory &operator=(const destination_directory &) = delete;
  // Takes over what `other` holds, which holds nothing after.
  void take(destination_directory &other) {
    reset();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }

  // Opens the directory of to_name, whose last component starts at `last`
  // (O_PATH: a directory the user may write but not read will do), or
  // takes the working directory when there is no directory part: 0, or -1
  // with errno.
  int open_for(const char *to_name, const char *last);
  // Uses `fd`, open on that directory and kept open by the caller.
  void borrow(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (owned_) close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  bool is_open() const { return fd_ != -1; }
  // AT_FDCWD for the working directory; -1 while not open.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};
