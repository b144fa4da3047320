/* Makes the benchmark's source files.
 *
 *   make_file random PATH SIZE
 *       SIZE bytes of pseudo-random data, every block allocated.
 *   make_file sparse PATH SIZE DATA PIECES
 *       a SIZE-byte file holding DATA bytes of pseudo-random data in PIECES
 *       equal block-aligned pieces spread evenly over it; the rest is holes.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint64_t state = 0x9e3779b97f4a7c15u;

static void fill(unsigned char *buffer, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    uint64_t word = state * 0x2545f4914f6cdd1du;
    memcpy(buffer + i, &word, 8);
  }
}

static void die(const char *what) {
  fprintf(stderr, "make_file: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void write_at(int fd, const unsigned char *buffer, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, buffer, n, at);
    if (w < 0) die("write");
    buffer += w;
    n -= (size_t)w;
    at += w;
  }
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: make_file random PATH SIZE | sparse PATH SIZE DATA PIECES\n");
    return 2;
  }
  off_t size = strtoll(argv[3], NULL, 0);
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(argv[2]);
  enum { step = 1 << 20 };
  static unsigned char buffer[step];
  if (strcmp(argv[1], "random") == 0) {
    for (off_t at = 0; at < size; at += step) {
      size_t n = size - at < step ? (size_t)(size - at) : step;
      fill(buffer, n);
      write_at(fd, buffer, n, at);
    }
  } else if (strcmp(argv[1], "sparse") == 0 && argc == 6) {
    off_t data = strtoll(argv[4], NULL, 0);
    long pieces = strtol(argv[5], NULL, 0);
    size_t piece = (size_t)(data / pieces);
    off_t stride = size / pieces / 4096 * 4096;
    if (piece > step || (off_t)piece > stride) {
      fprintf(stderr, "make_file: pieces too large\n");
      return 2;
    }
    if (ftruncate(fd, size) != 0) die("ftruncate");
    for (long i = 0; i < pieces; ++i) {
      fill(buffer, piece);
      write_at(fd, buffer, piece, i * stride + stride / 2 / 4096 * 4096);
    }
  } else {
    fprintf(stderr, "make_file: unknown kind %s\n", argv[1]);
    return 2;
  }
  if (close(fd) != 0) die("close");
  return 0;
}
