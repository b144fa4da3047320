// Copies one file the way install does (its copy settings, a destination
// that is new unless it exists), straight through the engine's data copy.
// The benchmark uses it while the install program cannot yet copy.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy/copy.h"
#include "copy/regular_data.h"
#include "install/install_defaults.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_driver SRC DST\n");
    return 2;
  }
  copy_settings co;
  set_install_defaults(&co);

  struct stat source;
  if (stat(argv[1], &source) != 0) {
    std::fprintf(stderr, "copy_driver: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  struct stat existing;
  int dest_is_new = lstat(argv[2], &existing) != 0;
  return copy_regular_data(argv[1], argv[2], &co, source.st_mode, &dest_is_new, &source) == 0 ? 0
                                                                                             : 1;
}
