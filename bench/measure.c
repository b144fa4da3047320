/* Runs a command several times and reports its best wall time and its
 * largest peak resident set size.
 *
 *   measure RUNS REMOVE -- COMMAND ARGS...
 *
 * REMOVE (a path, or "-") is unlinked before every run, so that each run
 * creates its output afresh; the removal is not timed.  Prints
 * "<best seconds> <peak KiB>" on standard output; fails when any run does.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: measure RUNS REMOVE -- COMMAND ARGS...\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  const char *remove_path = argv[2];
  double best = -1;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    if (strcmp(remove_path, "-") != 0 && unlink(remove_path) != 0 && errno != ENOENT) {
      perror(remove_path);
      return 1;
    }
    sync();  /* start each run without the previous one's writeback */
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[4], argv + 4);
      perror(argv[4]);
      _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) {
      perror("wait4");
      return 1;
    }
    double took = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "measure: %s failed\n", argv[4]);
      return 1;
    }
    if (best < 0 || took < best) best = took;
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
  }
  printf("%.6f %ld\n", best, peak);
  return 0;
}
