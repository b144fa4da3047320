// A file descriptor owned by one scope.  The normal ending is close_now(),
// whose failure the owner reports (a late write error can surface only
// there); the destructor only covers the paths that leave before that.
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
  // False when the close failed, errno from it.  Linux releases the
  // descriptor even then, so it is never closed twice.
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};
