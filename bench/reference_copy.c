/* The yardstick the engine is measured against: the plainest fast copy.
 *
 *   reference_copy plain SRC DST    copy_file_range from start to end
 *   reference_copy holes SRC DST    the data ranges only (SEEK_DATA and
 *                                   SEEK_HOLE), then the length
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what) {
  fprintf(stderr, "reference_copy: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void copy_range(int in, int out, off_t from, off_t to) {
  while (from < to) {
    off_t out_at = from;
    ssize_t n = copy_file_range(in, &from, out, &out_at, (size_t)(to - from), 0);
    if (n < 0) die("copy_file_range");
    if (n == 0) break;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: reference_copy plain|holes SRC DST\n");
    return 2;
  }
  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0) die(argv[2]);
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(argv[3]);
  struct stat st;
  if (fstat(in, &st) != 0) die("fstat");
  if (strcmp(argv[1], "plain") == 0) {
    for (;;) {
      ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
      if (n < 0) die("copy_file_range");
      if (n == 0) break;
    }
  } else {
    off_t at = 0;
    for (;;) {
      off_t data = lseek(in, at, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;
        die("SEEK_DATA");
      }
      off_t hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0) die("SEEK_HOLE");
      copy_range(in, out, data, hole);
      at = hole;
    }
    if (ftruncate(out, st.st_size) != 0) die("ftruncate");
  }
  if (close(out) != 0) die("close");
  return 0;
}
