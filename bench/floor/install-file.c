/* The least any program with install's start-up can cost when it puts one
   small file in place: the start-up of bench/floor/install.c, then the
   copy of bench/startup to build/bench/startup-floor-copy with open, read,
   write, fchmod and close, as the many-files reference copier does it.
   bench/startup compares "install -m 644" of the same file against it.
   LIBS: -Wl,--no-as-needed -lacl -lattr */
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void at_exit(void) {}

int main(void) {
  setlocale(LC_ALL, "");
  bindtextdomain("brindle", LOCALEDIR);
  textdomain("brindle");
  atexit(at_exit);
  umask(0);
  if (getenv("SIMPLE_BACKUP_SUFFIX") != NULL) return 1;

  char buffer[8192];
  int in = open("bench/startup", O_RDONLY | O_CLOEXEC);
  int out = open("build/bench/startup-floor-copy", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) return 1;
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, (size_t)n) != n) return 1;
  if (n < 0 || fchmod(out, 0644) != 0 || close(out) != 0) return 1;
  close(in);
  return 0;
}
