// The directory of a destination, open for the calls that name something
// in it: looked up once, so that another user cannot swap it between two
// steps, and so that any destination the kernel accepts can be made,
// whatever the length of its whole name.
#pragma once

#include <unistd.h>

// What is learnt once about a destination's directory, kept by whoever
// installs many files into it.
struct directory_facts {
  // Whether its file system may report a lost write only when a file is
  // closed (a network or user-space one does; the local ones whose close
  // cannot fail for a write do not): -1 not asked yet, else 0 or 1.
  int lost_writes_at_close = -1;
};

// Whether files made in the directory open as `fd` (AT_FDCWD: the working
// directory) may have lost writes that only their close reports: asked of
// the file system once, and kept in `facts`.  A file system that cannot
// be asked is taken to.
bool lost_writes_at_close(int fd, directory_facts &facts);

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
