// A file descriptor owned by one scope.  The normal ending is release(),
// which hands the descriptor to the caller or to a close that reports its
// failure (a late write error can surface only there); the destructor
// closes silently and only covers the paths that leave before that.
#pragma once

#include <unistd.h>

class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) close(fd_);
  }
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
