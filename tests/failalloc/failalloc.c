/* A preloaded allocator for the allocation-failure tests: it counts the
 * allocations a program makes and can make a chosen one fail, or every one
 * from it on, so that a test can walk a real run through each of its
 * allocation points.  Set in the program's environment:
 *
 *   BRINDLE_FAILALLOC_PROGRAM   the program's own path; the shim stays
 *                               passive in any other program (a child
 *                               such as strip inherits the environment)
 *   BRINDLE_FAILALLOC_FAIL_AT   N: the Nth allocation (1-based) fails
 *   BRINDLE_FAILALLOC_PERSIST   1: and so does every one after it
 *   BRINDLE_FAILALLOC_REPORT    a file that receives, at exit, the number
 *                               of allocations made, and, at the moment
 *                               the first failure is given, "failed N"
 *                               and the object (program or library) whose
 *                               code asked for it
 *
 * Allocations in a forked child are never failed: the child only execs.
 * Everything is passed on to the C library's own allocator. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static int active;
static long calls;
static long fail_at;
static int persist;
static int reported_failure;
static char report_path[4096];

/* Appends a line to the report file without allocating. */
static void report(const char *what, long value, const char *where) {
  if (report_path[0] == '\0') return;
  int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  int length = snprintf(line, sizeof line, "%s %ld%s%s\n", what, value, where ? " " : "",
                        where ? where : "");
  if (length > 0 && write(fd, line, (size_t)length) < 0) {
  }
  close(fd);
}

static void in_child(void) { active = 0; }

static long number_from(const char *text) {
  long value = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

__attribute__((constructor)) static void start(void) {
  const char *program = getenv("BRINDLE_FAILALLOC_PROGRAM");
  if (program == NULL) return;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return;
  self[length] = '\0';
  if (strcmp(self, program) != 0) return;
  const char *path = getenv("BRINDLE_FAILALLOC_REPORT");
  if (path != NULL && strlen(path) < sizeof report_path) strcpy(report_path, path);
  fail_at = number_from(getenv("BRINDLE_FAILALLOC_FAIL_AT"));
  persist = number_from(getenv("BRINDLE_FAILALLOC_PERSIST")) != 0;
  pthread_atfork(NULL, NULL, in_child);
  calls = 0;
  active = 1;
}

__attribute__((destructor)) static void finish(void) {
  if (active) report("calls", calls, NULL);
}

/* Whether this allocation, asked for by code at `caller`, is to fail. */
static int fails(const void *caller) {
  if (!active) return 0;
  ++calls;
  if (fail_at == 0) return 0;
  if (calls == fail_at || (persist && calls > fail_at)) {
    if (!reported_failure) {
      reported_failure = 1;
      Dl_info info;
      const char *object = NULL;
      if (dladdr(caller, &info) != 0 && info.dli_fname != NULL) {
        object = strrchr(info.dli_fname, '/');
        object = object != NULL ? object + 1 : info.dli_fname;
      }
      report("failed", calls, object);
    }
    return 1;
  }
  return 0;
}

void *malloc(size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(block, size);
}

static void *aligned_block(size_t alignment, size_t size, const void *caller) {
  if (fails(caller)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size) {
  return aligned_block(alignment, size, __builtin_return_address(0));
}

void *aligned_alloc(size_t alignment, size_t size) {
  return aligned_block(alignment, size, __builtin_return_address(0));
}

int posix_memalign(void **result, size_t alignment, size_t size) {
  if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *block = aligned_block(alignment, size, __builtin_return_address(0));
  if (block == NULL) return ENOMEM;
  *result = block;
  return 0;
}

void *valloc(size_t size) {
  return aligned_block((size_t)sysconf(_SC_PAGESIZE), size, __builtin_return_address(0));
}

void *pvalloc(size_t size) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return aligned_block(page, (size + page - 1) / page * page, __builtin_return_address(0));
}
