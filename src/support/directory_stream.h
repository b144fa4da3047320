// A directory stream owned for a scope: closed on every path out, or
// earlier by a caller that must know whether closing worked.
#pragma once

#include <dirent.h>

class directory_stream {
 public:
  // get() is null when the directory could not be opened (errno says why).
  explicit directory_stream(const char *name) : stream_(opendir(name)) {}
  ~directory_stream() { close(); }
  directory_stream(const directory_stream &) = delete;
  directory_stream &operator=(const directory_stream &) = delete;

  DIR *get() const { return stream_; }
  // False when closedir failed (errno says why).  A stream that never
  // opened, or was closed already, closes without fault.
  bool close() {
    DIR *stream = stream_;
    stream_ = nullptr;
    return stream == nullptr || closedir(stream) == 0;
  }

 private:
  DIR *stream_;
};
