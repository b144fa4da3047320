/* The floor for installing many small files: one process that, for each
   file, opens it, creates the destination, copies the bytes with read and
   write, sets the mode with fchmod and closes both.  No checks beyond what
   a copy needs, no backups, no same-file test, no owner change.

   Usage: many_files_copier DIRECTORY FILE...  */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what, const char *name) {
  perror(name);
  fprintf(stderr, "many_files_copier: %s failed\n", what);
  exit(1);
}

int main(int argc, char **argv) {
  static char buffer[128 * 1024];
  char dest[4096];
  if (argc < 3) {
    fprintf(stderr, "usage: many_files_copier DIRECTORY FILE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const char *base = strrchr(argv[i], '/');
    base = base ? base + 1 : argv[i];
    snprintf(dest, sizeof dest, "%s/%s", argv[1], base);
    int in = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (in < 0) die("open", argv[i]);
    int out = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) die("create", dest);
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
      if (write(out, buffer, (size_t)n) != n) die("write", dest);
    if (n < 0) die("read", argv[i]);
    if (fchmod(out, 0644) != 0) die("fchmod", dest);
    if (close(out) != 0) die("close", dest);
    close(in);
  }
  return 0;
}
