/* A preloaded library for the input/output failure tests: it counts the
 * file-system calls a program makes through the C library and can make a
 * chosen one fail, or every one from it on, so that a test can walk a real
 * run through each of its calls.  Set in the program's environment:
 *
 *   BRINDLE_FAILIO_PROGRAM   the program's own path; the library stays
 *                            passive in any other program (a child such as
 *                            strip inherits the environment)
 *   BRINDLE_FAILIO_ERROR     what a failing call does: an error name (EIO,
 *                            ENOSPC, EDQUOT, EINTR, EACCES, EPERM, EROFS,
 *                            ENOMEM, EOPNOTSUPP, EISDIR, EINVAL, ...) makes
 *                            it fail with that error; "short" makes a read
 *                            or write transfer fewer bytes than asked,
 *                            without an error; "SIGKILL" kills the process
 *                            just before the call; "pause" holds the call
 *                            for BRINDLE_FAILIO_PAUSE_MS milliseconds
 *                            (default 500) and then makes it
 *   BRINDLE_FAILIO_FAIL_AT   N: the Nth call (1-based) that can fail that
 *                            way fails; 0 or unset: none, the calls are
 *                            only counted
 *   BRINDLE_FAILIO_PERSIST   1: and so does every such call after it
 *   BRINDLE_FAILIO_ONLY      optional, a comma-separated list of function
 *                            names: only calls of these are counted
 *   BRINDLE_FAILIO_SPARE     optional, a comma-separated list of function
 *                            names whose calls are never counted or failed
 *                            (a failure the file system at hand cannot
 *                            give, such as a close reporting a lost write
 *                            on a local one)
 *   BRINDLE_FAILIO_FS_TYPE   optional, a number: the file-system type that
 *                            statfs and fstatfs report (0x6969, say, an NFS
 *                            one), whatever the real one is
 *   BRINDLE_FAILIO_REPORT    a file that receives "failed N FUNCTION
 *                            DETAIL from OBJECT+OFFSET" for every failure
 *                            given and, at exit, "calls N"
 *   BRINDLE_FAILIO_TRACE     1: the report also lists every counted call as
 *                            "call N FUNCTION DETAIL from OBJECT+OFFSET"
 *   BRINDLE_FAILIO_FIXED_RANDOM  1: the sixteen random bytes the kernel
 *                            gives the process (getauxval(AT_RANDOM)) are
 *                            the same in every run, so that names made from
 *                            them can be foreseen
 *   BRINDLE_FAILIO_PLAN      optional, failures chosen by function, beside
 *                            and independent of the above: a comma-separated
 *                            list of FUNCTION:N:WAY, where the Nth call of
 *                            FUNCTION (counted for that entry alone) fails
 *                            WAY, an error name, "SIGKILL" or "pause" (not
 *                            "short"); "N+" makes every call of it from the
 *                            Nth on fail.  FUNCTION "O_TMPFILE" stands for
 *                            the opens that make a file without a name;
 *                            "opendir" also for the opens of a directory
 *                            for reading its entries (O_DIRECTORY without
 *                            O_PATH), the way a program reads a directory
 *                            through a descriptor of it; "/proc" for every
 *                            call on a name under /proc, so that
 *                            "/proc:1+:ENOENT" hides it from the program
 *                            (the library's own look at it is not counted).
 *                            Any call of the list below can be planned to
 *                            fail, whatever error BRINDLE_FAILIO_ERROR names
 *   BRINDLE_FAILIO_RELEASE   optional, a file whose existence ends a held
 *                            call before BRINDLE_FAILIO_PAUSE_MS is over, so
 *                            that a test can look while the call is held and
 *                            then let it go
 *
 * Which calls can fail which way (only those are counted):
 *   - with EINTR: the transfers (read, write, their positional forms,
 *     copy_file_range) and waitpid, the calls a signal can interrupt
 *     before anything was done and that a program is expected to repeat;
 *   - "short": those transfers when more than one byte is asked for;
 *   - with ENOSPC: calls that may need new room on the file system (the
 *     writing transfers, ftruncate, fallocate, fsync, close, creating
 *     opens, mkdir, link, symlink, rename, mkfifo, mknod and the temporary
 *     file makers); with EDQUOT these and the owner changes;
 *   - with any other error: every file-system call listed below;
 *   - SIGKILL and pause: every call listed below.
 *
 * The kernel's rename with flags reached through syscall(SYS_renameat2)
 * counts as a call of renameat2, and syscall(SYS_getdents64) as one of
 * getdents64.
 *
 * Only calls that reach the C library through its exported symbols are
 * seen.  The C library's own work (loading locale data and message
 * catalogues, flushing standard streams, the inside of opendir or
 * mkstemp) uses its internal entry points, which a preloaded library
 * cannot replace; those calls are neither counted nor failed, so a walk
 * covers exactly the calls the program's own code makes.
 *
 * A failing close releases the descriptor all the same, as the kernel
 * does; like a failing fsync or fdatasync it also loses what was written
 * through it to a regular file (the file is cut to nothing, as
 * write-back that never reached the disk leaves it), so that a program
 * that ignores the failure is left with a visibly broken file.  A short read of a file that can seek hands the bytes it did not
 * return back by moving the position; one of a pipe asks only for half of
 * what is waiting.  Calls in a forked child are never failed: the child
 * only execs. */
#ifdef _FILE_OFFSET_BITS
#undef _FILE_OFFSET_BITS
#endif
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <time.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

/* How a call may fail, one bit each. */
enum {
  MAY_INTERRUPT = 1, /* EINTR */
  MAY_SHORTEN = 2,   /* short transfer */
  MAY_FILL = 4,      /* ENOSPC and EDQUOT */
  MAY_EXCEED = 8,    /* EDQUOT only */
  MAY_FAIL = 16,     /* every other error */
};

enum failure_kind { KIND_ERROR, KIND_SHORT, KIND_KILL, KIND_PAUSE };

static int active;
static long calls;
static long fail_at;
static int persist;
static int trace;
static enum failure_kind kind;
static int failure_errno = EIO;
static long pause_ms = 500;
static int fixed_random;
static char only[1024];
static char spare[1024];
/* The file-system type statfs and fstatfs report; 0: the real one. */
static unsigned long reported_type;
static char report_path[4096];
static char release_path[4096];

/* What the call being failed does: set by fails() for its caller. */
static enum failure_kind failing_kind;
static int failing_errno = EIO;

/* The planned failures. */
struct planned {
  char function[64];
  long at;
  int onwards;
  enum failure_kind kind;
  int error;
  long seen;
};
static struct planned plan[16];
static size_t planned_count;

/* ---- Reporting, with raw system calls so that nothing is counted. ---- */

static void append_report(const char *line, size_t length) {
  if (report_path[0] == '\0') return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, report_path,
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (syscall(SYS_write, fd, line, length) < 0) {
  }
  syscall(SYS_close, fd);
}

/* The object and offset of a code address, as addr2line takes them. */
static void where_from(const void *address, char *out, size_t size) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == NULL) {
    snprintf(out, size, "?");
    return;
  }
  const char *object = strrchr(info.dli_fname, '/');
  object = object != NULL ? object + 1 : info.dli_fname;
  snprintf(out, size, "%s+0x%lx", object[0] != '\0' ? object : "program",
           (unsigned long)((const char *)address - (const char *)info.dli_fbase));
}

static void describe_fd(int fd, char *out, size_t size) {
  char link[64];
  char target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (length < 0) length = 0;
  target[length] = '\0';
  snprintf(out, size, "fd %d %s", fd, target);
}

static void report_line(const char *what, long number, const char *function, const char *detail,
                        const void *caller) {
  char where[512];
  char line[2048];
  where_from(caller, where, sizeof where);
  int length = snprintf(line, sizeof line, "%s %ld %s %s from %s\n", what, number, function,
                        detail, where);
  if (length > 0) append_report(line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

/* ---- Set-up. ---- */

static long number_from(const char *text) {
  long value = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

static const struct {
  const char *name;
  int value;
} error_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EINTR", EINTR},
    {"EACCES", EACCES}, {"EPERM", EPERM},   {"EROFS", EROFS},   {"ENOMEM", ENOMEM},
    {"EFBIG", EFBIG},   {"ENOENT", ENOENT}, {"ESTALE", ESTALE}, {"EOVERFLOW", EOVERFLOW},
    {"ELOOP", ELOOP},   {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EBUSY", EBUSY},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"EXDEV", EXDEV},
    {"EMLINK", EMLINK}, {"ENOSYS", ENOSYS}, {"EEXIST", EEXIST}, {"ENOTEMPTY", ENOTEMPTY},
};

/* An error's name or number: whether it is one. */
static int error_number(const char *text, int *value) {
  if (text[0] >= '0' && text[0] <= '9') {
    *value = (int)number_from(text);
    return 1;
  }
  for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; ++i)
    if (strcmp(text, error_names[i].name) == 0) {
      *value = error_names[i].value;
      return 1;
    }
  return 0;
}

/* FUNCTION:N:WAY,...: whether the whole list could be read. */
static int read_plan(const char *text) {
  if (text == NULL) return 1;
  while (*text != '\0') {
    if (planned_count == sizeof plan / sizeof plan[0]) return 0;
    struct planned *entry = &plan[planned_count];
    const char *colon = strchr(text, ':');
    if (colon == NULL || (size_t)(colon - text) >= sizeof entry->function) return 0;
    memcpy(entry->function, text, (size_t)(colon - text));
    entry->function[colon - text] = '\0';
    text = colon + 1;
    entry->at = number_from(text);
    while (*text >= '0' && *text <= '9') ++text;
    entry->onwards = *text == '+';
    if (entry->onwards) ++text;
    if (*text != ':' || entry->at <= 0) return 0;
    ++text;
    const char *end = strchr(text, ',');
    size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
    char way[32];
    if (length >= sizeof way) return 0;
    memcpy(way, text, length);
    way[length] = '\0';
    entry->kind = KIND_ERROR;
    if (strcmp(way, "SIGKILL") == 0)
      entry->kind = KIND_KILL;
    else if (strcmp(way, "pause") == 0)
      entry->kind = KIND_PAUSE;
    else if (!error_number(way, &entry->error))
      return 0;
    ++planned_count;
    text += length;
    if (*text == ',') ++text;
  }
  return 1;
}

static void in_child(void) { active = 0; }

__attribute__((constructor)) static void start(void) {
  const char *program = getenv("BRINDLE_FAILIO_PROGRAM");
  if (program == NULL) return;
  char self[4096];
  long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return;
  self[length] = '\0';
  if (strcmp(self, program) != 0) return;

  const char *path = getenv("BRINDLE_FAILIO_REPORT");
  if (path != NULL && strlen(path) < sizeof report_path) strcpy(report_path, path);
  const char *error = getenv("BRINDLE_FAILIO_ERROR");
  if (error != NULL && strcmp(error, "short") == 0) {
    kind = KIND_SHORT;
  } else if (error != NULL && strcmp(error, "SIGKILL") == 0) {
    kind = KIND_KILL;
  } else if (error != NULL && strcmp(error, "pause") == 0) {
    kind = KIND_PAUSE;
  } else if (error != NULL && !error_number(error, &failure_errno)) {
    static const char unknown[] = "unknown BRINDLE_FAILIO_ERROR\n";
    append_report(unknown, sizeof unknown - 1);
    return;
  }
  if (!read_plan(getenv("BRINDLE_FAILIO_PLAN"))) {
    static const char unknown[] = "bad BRINDLE_FAILIO_PLAN\n";
    append_report(unknown, sizeof unknown - 1);
    return;
  }
  const char *release = getenv("BRINDLE_FAILIO_RELEASE");
  if (release != NULL && strlen(release) < sizeof release_path) strcpy(release_path, release);
  if (getenv("BRINDLE_FAILIO_PAUSE_MS") != NULL)
    pause_ms = number_from(getenv("BRINDLE_FAILIO_PAUSE_MS"));
  const char *functions = getenv("BRINDLE_FAILIO_ONLY");
  if (functions != NULL && strlen(functions) + 2 < sizeof only)
    snprintf(only, sizeof only, ",%s,", functions);
  const char *spared = getenv("BRINDLE_FAILIO_SPARE");
  if (spared != NULL && strlen(spared) + 2 < sizeof spare)
    snprintf(spare, sizeof spare, ",%s,", spared);
  const char *type = getenv("BRINDLE_FAILIO_FS_TYPE");
  if (type != NULL) reported_type = strtoul(type, NULL, 0);
  fail_at = number_from(getenv("BRINDLE_FAILIO_FAIL_AT"));
  persist = number_from(getenv("BRINDLE_FAILIO_PERSIST")) != 0;
  trace = number_from(getenv("BRINDLE_FAILIO_TRACE")) != 0;
  fixed_random = number_from(getenv("BRINDLE_FAILIO_FIXED_RANDOM")) != 0;
  pthread_atfork(NULL, NULL, in_child);
  calls = 0;
  active = 1;
}

__attribute__((destructor)) static void finish(void) {
  if (!active) return;
  char line[64];
  int length = snprintf(line, sizeof line, "calls %ld\n", calls);
  if (length > 0) append_report(line, (size_t)length);
}

/* ---- The decision. ---- */

static int admits(int ways) {
  if (kind == KIND_SHORT) return (ways & MAY_SHORTEN) != 0;
  if (kind == KIND_KILL || kind == KIND_PAUSE) return 1;
  switch (failure_errno) {
    case EINTR:
      return (ways & MAY_INTERRUPT) != 0;
    case ENOSPC:
      return (ways & MAY_FILL) != 0;
    case EDQUOT:
      return (ways & (MAY_FILL | MAY_EXCEED)) != 0;
    default:
      return (ways & MAY_FAIL) != 0;
  }
}

static int listed(const char *function) {
  char key[128];
  snprintf(key, sizeof key, ",%s,", function);
  if (spare[0] != '\0' && strstr(spare, key) != NULL) return 0;
  return only[0] == '\0' || strstr(only, key) != NULL;
}

/* Holds a call for pause_ms milliseconds, or until the release file
 * exists. */
static void hold(void) {
  const long step_ms = 10;
  for (long waited = 0; waited < pause_ms; waited += step_ms) {
    struct stat status;
    if (release_path[0] != '\0' &&
        syscall(SYS_newfstatat, AT_FDCWD, release_path, &status, 0) == 0)
      return;
    long now = pause_ms - waited < step_ms ? pause_ms - waited : step_ms;
    struct timespec wait = {0, now * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
}

/* The planned failure this call of `function` (or of its `variant`, a
 * kind of call such as "O_TMPFILE", or NULL) is, or NULL. */
static struct planned *planned_for(const char *function, const char *variant) {
  for (size_t i = 0; i < planned_count; ++i) {
    struct planned *entry = &plan[i];
    if (strcmp(entry->function, function) != 0 &&
        (variant == NULL || strcmp(entry->function, variant) != 0))
      continue;
    ++entry->seen;
    if (entry->seen == entry->at || (entry->onwards && entry->seen > entry->at)) return entry;
  }
  return NULL;
}

/* Whether this call, of `function` that may fail `ways`, is to fail; it
 * sets failing_kind and failing_errno for the caller.  The detail names
 * what it works on, for the report. */
static int fails_as(const char *function, const char *variant, int ways, const char *detail,
                    const void *caller) {
  if (!active) return 0;
  int saved = errno;
  if (variant == NULL && detail != NULL && strncmp(detail, "/proc/", 6) == 0) variant = "/proc";
  struct planned *entry = planned_for(function, variant);
  int counted = admits(ways) && listed(function);
  if (counted) ++calls;
  int failing = entry != NULL || (counted && fail_at != 0 &&
                                  (calls == fail_at || (persist && calls > fail_at)));
  failing_kind = entry != NULL ? entry->kind : kind;
  failing_errno = entry != NULL ? entry->error : failure_errno;
  if (trace && counted) report_line("call", calls, function, detail, caller);
  if (failing) report_line("failed", calls, function, detail, caller);
  if (failing && failing_kind == KIND_KILL) raise(SIGKILL);
  if (failing && failing_kind == KIND_PAUSE) {
    hold();
    failing = 0;
  }
  errno = saved;
  return failing;
}

static int fails(const char *function, int ways, const char *detail, const void *caller) {
  return fails_as(function, NULL, ways, detail, caller);
}

/* Leaves errno as it was: the program may be about to look at it. */
static char *fd_detail(int fd, char *out, size_t size) {
  out[0] = '\0';
  if (!active) return out;
  int saved = errno;
  describe_fd(fd, out, size);
  errno = saved;
  return out;
}

static const char *two(const char *a, const char *b, char *out, size_t size) {
  snprintf(out, size, "%s %s", a, b);
  return out;
}

#define REAL(name) real_##name
#define DEFINE_REAL(type, name, params)                                 \
  static type(*real_##name) params;                                     \
  static void find_##name(void) {                                       \
    if (real_##name == NULL) *(void **)&real_##name = dlsym(RTLD_NEXT, #name); \
  }

#define CALLER __builtin_return_address(0)
#define FAIL_WITH(value) \
  do {                   \
    errno = failing_errno; \
    return value;        \
  } while (0)

/* Ways of the calls by family. */
#define READS (MAY_FAIL | MAY_INTERRUPT)
#define WRITES (MAY_FAIL | MAY_INTERRUPT | MAY_FILL)
#define MAKES (MAY_FAIL | MAY_FILL)
#define OWNERS (MAY_FAIL | MAY_EXCEED)

/* ---- Transfers. ---- */

/* How much a short read of fd asks for, or 0 when it cannot be made
 * short: from a pipe or socket half of what is waiting. */
static size_t short_pipe_request(int fd, size_t count) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 2) return 0;
  size_t half = (size_t)waiting / 2;
  return half < count ? half : count / 2;
}

DEFINE_REAL(ssize_t, read, (int, void *, size_t))
ssize_t read(int fd, void *buffer, size_t count) {
  find_read();
  char detail[1200];
  int ways = READS | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("read", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(read)(fd, buffer, count);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  long at = syscall(SYS_lseek, fd, 0L, SEEK_CUR);
  if (at < 0) {
    size_t ask = short_pipe_request(fd, count);
    return REAL(read)(fd, buffer, ask != 0 ? ask : count);
  }
  ssize_t n = REAL(read)(fd, buffer, count);
  if (n < 2) return n;
  ssize_t kept = n / 2;
  syscall(SYS_lseek, fd, at + (long)kept, SEEK_SET);
  return kept;
}

static ssize_t short_positional_read(ssize_t n) { return n < 2 ? n : n / 2; }

DEFINE_REAL(ssize_t, pread, (int, void *, size_t, off_t))
ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  find_pread();
  char detail[1200];
  int ways = READS | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("pread", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(pread)(fd, buffer, count, offset);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  return short_positional_read(REAL(pread)(fd, buffer, count, offset));
}

DEFINE_REAL(ssize_t, pread64, (int, void *, size_t, off64_t))
ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  find_pread64();
  char detail[1200];
  int ways = READS | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("pread64", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(pread64)(fd, buffer, count, offset);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  return short_positional_read(REAL(pread64)(fd, buffer, count, offset));
}

/* Descriptors data was written through since they were opened, for what a
 * failing close or sync loses. */
static unsigned char written[4096 / 8];
static void note_writing(int fd) {
  if (fd >= 0 && fd < 4096) written[fd / 8] |= (unsigned char)(1u << (fd % 8));
}
static void forget_writing(int fd) {
  if (fd >= 0 && fd < 4096) written[fd / 8] &= (unsigned char)~(1u << (fd % 8));
}
static int wrote_through(int fd) {
  return fd >= 0 && fd < 4096 && (written[fd / 8] & (1u << (fd % 8))) != 0;
}

DEFINE_REAL(ssize_t, write, (int, const void *, size_t))
ssize_t write(int fd, const void *buffer, size_t count) {
  note_writing(fd);
  find_write();
  char detail[1200];
  int ways = WRITES | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("write", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(write)(fd, buffer, count);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  return REAL(write)(fd, buffer, count / 2);
}

DEFINE_REAL(ssize_t, pwrite, (int, const void *, size_t, off_t))
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  note_writing(fd);
  find_pwrite();
  char detail[1200];
  int ways = WRITES | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("pwrite", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(pwrite)(fd, buffer, count, offset);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  return REAL(pwrite)(fd, buffer, count / 2, offset);
}

DEFINE_REAL(ssize_t, pwrite64, (int, const void *, size_t, off64_t))
ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset) {
  note_writing(fd);
  find_pwrite64();
  char detail[1200];
  int ways = WRITES | (count > 1 ? MAY_SHORTEN : 0);
  if (!fails("pwrite64", ways, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(pwrite64)(fd, buffer, count, offset);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  return REAL(pwrite64)(fd, buffer, count / 2, offset);
}

DEFINE_REAL(ssize_t, copy_file_range, (int, off64_t *, int, off64_t *, size_t, unsigned int))
ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t length,
                        unsigned int flags) {
  note_writing(out);
  find_copy_file_range();
  char detail[1200];
  int ways = WRITES | (length > 1 ? MAY_SHORTEN : 0);
  if (!fails("copy_file_range", ways, fd_detail(in, detail, sizeof detail), CALLER))
    return REAL(copy_file_range)(in, in_offset, out, out_offset, length, flags);
  if (failing_kind == KIND_ERROR) FAIL_WITH(-1);
  /* Half of what is left to copy: asking for half of a length far beyond
   * the end would still copy everything. */
  struct stat status;
  off64_t from = in_offset != NULL ? *in_offset : syscall(SYS_lseek, in, 0L, SEEK_CUR);
  size_t ask = length;
  if (syscall(SYS_fstat, in, &status) == 0 && from >= 0 && status.st_size > from &&
      (size_t)(status.st_size - from) < ask)
    ask = (size_t)(status.st_size - from);
  if (ask >= 2) ask /= 2;
  return REAL(copy_file_range)(in, in_offset, out, out_offset, ask, flags);
}

/* ---- Descriptors. ---- */

DEFINE_REAL(off_t, lseek, (int, off_t, int))
off_t lseek(int fd, off_t offset, int whence) {
  find_lseek();
  char detail[1200];
  if (fails("lseek", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(lseek)(fd, offset, whence);
}

DEFINE_REAL(off64_t, lseek64, (int, off64_t, int))
off64_t lseek64(int fd, off64_t offset, int whence) {
  find_lseek64();
  char detail[1200];
  if (fails("lseek64", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(lseek64)(fd, offset, whence);
}

DEFINE_REAL(int, ftruncate, (int, off_t))
int ftruncate(int fd, off_t length) {
  note_writing(fd);
  find_ftruncate();
  char detail[1200];
  if (fails("ftruncate", MAKES, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(ftruncate)(fd, length);
}

DEFINE_REAL(int, ftruncate64, (int, off64_t))
int ftruncate64(int fd, off64_t length) {
  note_writing(fd);
  find_ftruncate64();
  char detail[1200];
  if (fails("ftruncate64", MAKES, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(ftruncate64)(fd, length);
}

DEFINE_REAL(int, fallocate, (int, int, off_t, off_t))
int fallocate(int fd, int mode, off_t offset, off_t length) {
  note_writing(fd);
  find_fallocate();
  char detail[1200];
  if (fails("fallocate", MAKES, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fallocate)(fd, mode, offset, length);
}

/* What a failed write-back leaves of a regular file written through this
 * descriptor (a second descriptor on the file that never wrote has
 * nothing of its own to lose). */
static void lose_written_data(int fd) {
  struct stat status;
  if (!wrote_through(fd)) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
  if (syscall(SYS_fstat, fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  syscall(SYS_ftruncate, fd, 0L);
}

DEFINE_REAL(int, fsync, (int))
int fsync(int fd) {
  find_fsync();
  char detail[1200];
  if (!fails("fsync", MAKES, fd_detail(fd, detail, sizeof detail), CALLER)) {
    int result = REAL(fsync)(fd);
    if (result == 0) forget_writing(fd);
    return result;
  }
  lose_written_data(fd);
  FAIL_WITH(-1);
}

DEFINE_REAL(int, fdatasync, (int))
int fdatasync(int fd) {
  find_fdatasync();
  char detail[1200];
  if (!fails("fdatasync", MAKES, fd_detail(fd, detail, sizeof detail), CALLER))
    return REAL(fdatasync)(fd);
  lose_written_data(fd);
  FAIL_WITH(-1);
}

DEFINE_REAL(int, close, (int))
int close(int fd) {
  find_close();
  char detail[1200];
  if (!fails("close", MAKES, fd_detail(fd, detail, sizeof detail), CALLER)) {
    forget_writing(fd);
    return REAL(close)(fd);
  }
  /* The descriptor is gone even when close reports an error. */
  lose_written_data(fd);
  forget_writing(fd);
  REAL(close)(fd);
  FAIL_WITH(-1);
}

DEFINE_REAL(int, fchmod, (int, mode_t))
int fchmod(int fd, mode_t mode) {
  find_fchmod();
  char detail[1200];
  if (fails("fchmod", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fchmod)(fd, mode);
}

DEFINE_REAL(int, fchown, (int, uid_t, gid_t))
int fchown(int fd, uid_t owner, gid_t group) {
  find_fchown();
  char detail[1200];
  if (fails("fchown", OWNERS, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fchown)(fd, owner, group);
}

DEFINE_REAL(int, futimens, (int, const struct timespec *))
int futimens(int fd, const struct timespec times[2]) {
  find_futimens();
  char detail[1200];
  if (fails("futimens", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(futimens)(fd, times);
}

DEFINE_REAL(int, futimes, (int, const struct timeval *))
int futimes(int fd, const struct timeval times[2]) {
  find_futimes();
  char detail[1200];
  if (fails("futimes", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(futimes)(fd, times);
}

DEFINE_REAL(int, fchdir, (int))
int fchdir(int fd) {
  find_fchdir();
  char detail[1200];
  if (fails("fchdir", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fchdir)(fd);
}

/* ---- Status. ---- */

DEFINE_REAL(int, stat, (const char *, struct stat *))
int stat(const char *name, struct stat *status) {
  find_stat();
  if (fails("stat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(stat)(name, status);
}

DEFINE_REAL(int, stat64, (const char *, struct stat64 *))
int stat64(const char *name, struct stat64 *status) {
  find_stat64();
  if (fails("stat64", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(stat64)(name, status);
}

DEFINE_REAL(int, lstat, (const char *, struct stat *))
int lstat(const char *name, struct stat *status) {
  find_lstat();
  if (fails("lstat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(lstat)(name, status);
}

DEFINE_REAL(int, lstat64, (const char *, struct stat64 *))
int lstat64(const char *name, struct stat64 *status) {
  find_lstat64();
  if (fails("lstat64", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(lstat64)(name, status);
}

DEFINE_REAL(int, fstat, (int, struct stat *))
int fstat(int fd, struct stat *status) {
  find_fstat();
  char detail[1200];
  if (fails("fstat", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fstat)(fd, status);
}

DEFINE_REAL(int, fstat64, (int, struct stat64 *))
int fstat64(int fd, struct stat64 *status) {
  find_fstat64();
  char detail[1200];
  if (fails("fstat64", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(fstat64)(fd, status);
}

DEFINE_REAL(int, fstatat, (int, const char *, struct stat *, int))
int fstatat(int dirfd, const char *name, struct stat *status, int flags) {
  find_fstatat();
  if (fails("fstatat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(fstatat)(dirfd, name, status, flags);
}

DEFINE_REAL(int, fstatat64, (int, const char *, struct stat64 *, int))
int fstatat64(int dirfd, const char *name, struct stat64 *status, int flags) {
  find_fstatat64();
  if (fails("fstatat64", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(fstatat64)(dirfd, name, status, flags);
}

DEFINE_REAL(int, statfs, (const char *, struct statfs *))
int statfs(const char *name, struct statfs *status) {
  find_statfs();
  if (fails("statfs", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  int result = REAL(statfs)(name, status);
  if (result == 0 && active && reported_type != 0) status->f_type = (long)reported_type;
  return result;
}

DEFINE_REAL(int, statfs64, (const char *, struct statfs64 *))
int statfs64(const char *name, struct statfs64 *status) {
  find_statfs64();
  if (fails("statfs64", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  int result = REAL(statfs64)(name, status);
  if (result == 0 && active && reported_type != 0) status->f_type = (long)reported_type;
  return result;
}

DEFINE_REAL(int, fstatfs, (int, struct statfs *))
int fstatfs(int fd, struct statfs *status) {
  find_fstatfs();
  char detail[1200];
  if (fails("fstatfs", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  int result = REAL(fstatfs)(fd, status);
  if (result == 0 && active && reported_type != 0) status->f_type = (long)reported_type;
  return result;
}

DEFINE_REAL(int, fstatfs64, (int, struct statfs64 *))
int fstatfs64(int fd, struct statfs64 *status) {
  find_fstatfs64();
  char detail[1200];
  if (fails("fstatfs64", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  int result = REAL(fstatfs64)(fd, status);
  if (result == 0 && active && reported_type != 0) status->f_type = (long)reported_type;
  return result;
}

DEFINE_REAL(int, statx, (int, const char *, int, unsigned int, struct statx *))
int statx(int dirfd, const char *name, int flags, unsigned int mask, struct statx *status) {
  find_statx();
  if (fails("statx", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(statx)(dirfd, name, flags, mask, status);
}

DEFINE_REAL(int, access, (const char *, int))
int access(const char *name, int mode) {
  find_access();
  if (fails("access", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(access)(name, mode);
}

DEFINE_REAL(int, euidaccess, (const char *, int))
int euidaccess(const char *name, int mode) {
  find_euidaccess();
  if (fails("euidaccess", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(euidaccess)(name, mode);
}

DEFINE_REAL(int, faccessat, (int, const char *, int, int))
int faccessat(int dirfd, const char *name, int mode, int flags) {
  find_faccessat();
  if (fails("faccessat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(faccessat)(dirfd, name, mode, flags);
}

DEFINE_REAL(ssize_t, readlink, (const char *, char *, size_t))
ssize_t readlink(const char *name, char *buffer, size_t size) {
  find_readlink();
  if (fails("readlink", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(readlink)(name, buffer, size);
}

DEFINE_REAL(ssize_t, readlinkat, (int, const char *, char *, size_t))
ssize_t readlinkat(int dirfd, const char *name, char *buffer, size_t size) {
  find_readlinkat();
  if (fails("readlinkat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(readlinkat)(dirfd, name, buffer, size);
}

DEFINE_REAL(long, pathconf, (const char *, int))
long pathconf(const char *name, int which) {
  find_pathconf();
  if (fails("pathconf", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(pathconf)(name, which);
}

/* ---- Opening. ---- */

static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

/* The kind of open a plan may name: one that makes a file without a name,
 * or one that opens a directory to read it. */
static const char *kind_of(int flags) {
  if ((flags & O_TMPFILE) == O_TMPFILE) return "O_TMPFILE";
  if ((flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0) return "opendir";
  return NULL;
}

static mode_t mode_argument(int flags, va_list arguments) {
  return creates(flags) ? (mode_t)va_arg(arguments, int) : 0;
}

#define DEFINE_OPEN(name)                                                              \
  DEFINE_REAL(int, name, (const char *, int, ...))                                     \
  int name(const char *file, int flags, ...) {                                         \
    find_##name();                                                                     \
    va_list arguments;                                                                 \
    va_start(arguments, flags);                                                        \
    mode_t mode = mode_argument(flags, arguments);                                     \
    va_end(arguments);                                                                 \
    if (fails_as(#name, kind_of(flags), MAY_FAIL | (creates(flags) ? MAY_FILL : 0), file,  \
                 CALLER))                                                              \
      FAIL_WITH(-1);                                                                   \
    return REAL(name)(file, flags, mode);                                              \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                                            \
  DEFINE_REAL(int, name, (int, const char *, int, ...))                                \
  int name(int dirfd, const char *file, int flags, ...) {                              \
    find_##name();                                                                     \
    va_list arguments;                                                                 \
    va_start(arguments, flags);                                                        \
    mode_t mode = mode_argument(flags, arguments);                                     \
    va_end(arguments);                                                                 \
    if (fails_as(#name, kind_of(flags), MAY_FAIL | (creates(flags) ? MAY_FILL : 0), file,  \
                 CALLER))                                                              \
      FAIL_WITH(-1);                                                                   \
    return REAL(name)(dirfd, file, flags, mode);                                       \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

DEFINE_REAL(int, creat, (const char *, mode_t))
int creat(const char *file, mode_t mode) {
  find_creat();
  if (fails("creat", MAKES, file, CALLER)) FAIL_WITH(-1);
  return REAL(creat)(file, mode);
}

DEFINE_REAL(int, creat64, (const char *, mode_t))
int creat64(const char *file, mode_t mode) {
  find_creat64();
  if (fails("creat64", MAKES, file, CALLER)) FAIL_WITH(-1);
  return REAL(creat64)(file, mode);
}

DEFINE_REAL(int, mkstemp, (char *))
int mkstemp(char *pattern) {
  find_mkstemp();
  if (fails("mkstemp", MAKES, pattern, CALLER)) FAIL_WITH(-1);
  return REAL(mkstemp)(pattern);
}

DEFINE_REAL(int, mkostemp, (char *, int))
int mkostemp(char *pattern, int flags) {
  find_mkostemp();
  if (fails("mkostemp", MAKES, pattern, CALLER)) FAIL_WITH(-1);
  return REAL(mkostemp)(pattern, flags);
}

DEFINE_REAL(int, mkstemps, (char *, int))
int mkstemps(char *pattern, int suffix_length) {
  find_mkstemps();
  if (fails("mkstemps", MAKES, pattern, CALLER)) FAIL_WITH(-1);
  return REAL(mkstemps)(pattern, suffix_length);
}

DEFINE_REAL(int, mkostemps, (char *, int, int))
int mkostemps(char *pattern, int suffix_length, int flags) {
  find_mkostemps();
  if (fails("mkostemps", MAKES, pattern, CALLER)) FAIL_WITH(-1);
  return REAL(mkostemps)(pattern, suffix_length, flags);
}

/* ---- Directories. ---- */

DEFINE_REAL(DIR *, opendir, (const char *))
DIR *opendir(const char *name) {
  find_opendir();
  if (fails("opendir", MAY_FAIL, name, CALLER)) FAIL_WITH(NULL);
  return REAL(opendir)(name);
}

DEFINE_REAL(DIR *, fdopendir, (int))
DIR *fdopendir(int fd) {
  find_fdopendir();
  char detail[1200];
  if (fails("fdopendir", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER))
    FAIL_WITH(NULL);
  return REAL(fdopendir)(fd);
}

static char *stream_detail(DIR *stream, char *out, size_t size) {
  return fd_detail(stream != NULL ? dirfd(stream) : -1, out, size);
}

DEFINE_REAL(ssize_t, getdents64, (int, void *, size_t))
ssize_t getdents64(int fd, void *buffer, size_t length) {
  find_getdents64();
  char detail[1200];
  if (fails("getdents64", MAY_FAIL, fd_detail(fd, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(getdents64)(fd, buffer, length);
}

DEFINE_REAL(struct dirent *, readdir, (DIR *))
struct dirent *readdir(DIR *stream) {
  find_readdir();
  char detail[1200];
  if (fails("readdir", MAY_FAIL, stream_detail(stream, detail, sizeof detail), CALLER))
    FAIL_WITH(NULL);
  return REAL(readdir)(stream);
}

DEFINE_REAL(struct dirent64 *, readdir64, (DIR *))
struct dirent64 *readdir64(DIR *stream) {
  find_readdir64();
  char detail[1200];
  if (fails("readdir64", MAY_FAIL, stream_detail(stream, detail, sizeof detail), CALLER))
    FAIL_WITH(NULL);
  return REAL(readdir64)(stream);
}

DEFINE_REAL(int, closedir, (DIR *))
int closedir(DIR *stream) {
  find_closedir();
  char detail[1200];
  if (!fails("closedir", MAY_FAIL, stream_detail(stream, detail, sizeof detail), CALLER))
    return REAL(closedir)(stream);
  REAL(closedir)(stream);
  FAIL_WITH(-1);
}

DEFINE_REAL(int, mkdir, (const char *, mode_t))
int mkdir(const char *name, mode_t mode) {
  find_mkdir();
  if (fails("mkdir", MAKES, name, CALLER)) FAIL_WITH(-1);
  return REAL(mkdir)(name, mode);
}

DEFINE_REAL(int, mkdirat, (int, const char *, mode_t))
int mkdirat(int dirfd, const char *name, mode_t mode) {
  find_mkdirat();
  if (fails("mkdirat", MAKES, name, CALLER)) FAIL_WITH(-1);
  return REAL(mkdirat)(dirfd, name, mode);
}

DEFINE_REAL(int, rmdir, (const char *))
int rmdir(const char *name) {
  find_rmdir();
  if (fails("rmdir", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(rmdir)(name);
}

DEFINE_REAL(int, chdir, (const char *))
int chdir(const char *name) {
  find_chdir();
  if (fails("chdir", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(chdir)(name);
}

/* ---- Names. ---- */

DEFINE_REAL(int, rename, (const char *, const char *))
int rename(const char *from, const char *to) {
  find_rename();
  char detail[8200];
  if (fails("rename", MAKES, two(from, to, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(rename)(from, to);
}

DEFINE_REAL(int, renameat, (int, const char *, int, const char *))
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  find_renameat();
  char detail[8200];
  if (fails("renameat", MAKES, two(from, to, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(renameat)(from_dir, from, to_dir, to);
}

DEFINE_REAL(int, renameat2, (int, const char *, int, const char *, unsigned int))
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  find_renameat2();
  char detail[8200];
  if (fails("renameat2", MAKES, two(from, to, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}

DEFINE_REAL(int, link, (const char *, const char *))
int link(const char *from, const char *to) {
  find_link();
  char detail[8200];
  if (fails("link", MAKES, two(from, to, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(link)(from, to);
}

DEFINE_REAL(int, linkat, (int, const char *, int, const char *, int))
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  find_linkat();
  char detail[8200];
  if (fails("linkat", MAKES, two(from, to, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(linkat)(from_dir, from, to_dir, to, flags);
}

DEFINE_REAL(int, symlink, (const char *, const char *))
int symlink(const char *target, const char *name) {
  find_symlink();
  char detail[8200];
  if (fails("symlink", MAKES, two(target, name, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(symlink)(target, name);
}

DEFINE_REAL(int, symlinkat, (const char *, int, const char *))
int symlinkat(const char *target, int dirfd, const char *name) {
  find_symlinkat();
  char detail[8200];
  if (fails("symlinkat", MAKES, two(target, name, detail, sizeof detail), CALLER)) FAIL_WITH(-1);
  return REAL(symlinkat)(target, dirfd, name);
}

DEFINE_REAL(int, unlink, (const char *))
int unlink(const char *name) {
  find_unlink();
  if (fails("unlink", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(unlink)(name);
}

DEFINE_REAL(int, unlinkat, (int, const char *, int))
int unlinkat(int dirfd, const char *name, int flags) {
  find_unlinkat();
  if (fails("unlinkat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(unlinkat)(dirfd, name, flags);
}

DEFINE_REAL(int, mkfifo, (const char *, mode_t))
int mkfifo(const char *name, mode_t mode) {
  find_mkfifo();
  if (fails("mkfifo", MAKES, name, CALLER)) FAIL_WITH(-1);
  return REAL(mkfifo)(name, mode);
}

DEFINE_REAL(int, mknod, (const char *, mode_t, dev_t))
int mknod(const char *name, mode_t mode, dev_t device) {
  find_mknod();
  if (fails("mknod", MAKES, name, CALLER)) FAIL_WITH(-1);
  return REAL(mknod)(name, mode, device);
}

/* The kernel's calls made without the C library's wrapper: only its
 * rename with flags is seen; every other number goes through as it is. */
DEFINE_REAL(long, syscall, (long, ...))
long syscall(long number, ...) {
  find_syscall();
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(arguments, long);
  va_end(arguments);
  if (number == SYS_renameat2) {
    char detail[8200];
    if (fails("renameat2", MAKES, two((const char *)a[1], (const char *)a[3], detail, sizeof detail),
              CALLER))
      FAIL_WITH(-1);
  }
  if (number == SYS_getdents64) {
    char detail[1200];
    if (fails("getdents64", MAY_FAIL, fd_detail((int)a[0], detail, sizeof detail), CALLER))
      FAIL_WITH(-1);
  }
  return REAL(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* The same sixteen bytes in every run, when asked. */
DEFINE_REAL(unsigned long, getauxval, (unsigned long))
unsigned long getauxval(unsigned long type) {
  find_getauxval();
  static const unsigned char fixed[16] = "brindle-fixed-!";
  if (active && fixed_random && type == AT_RANDOM) return (unsigned long)fixed;
  return REAL(getauxval)(type);
}

/* ---- Attributes by name. ---- */

DEFINE_REAL(int, chmod, (const char *, mode_t))
int chmod(const char *name, mode_t mode) {
  find_chmod();
  if (fails("chmod", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(chmod)(name, mode);
}

DEFINE_REAL(int, fchmodat, (int, const char *, mode_t, int))
int fchmodat(int dirfd, const char *name, mode_t mode, int flags) {
  find_fchmodat();
  if (fails("fchmodat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(fchmodat)(dirfd, name, mode, flags);
}

DEFINE_REAL(int, chown, (const char *, uid_t, gid_t))
int chown(const char *name, uid_t owner, gid_t group) {
  find_chown();
  if (fails("chown", OWNERS, name, CALLER)) FAIL_WITH(-1);
  return REAL(chown)(name, owner, group);
}

DEFINE_REAL(int, lchown, (const char *, uid_t, gid_t))
int lchown(const char *name, uid_t owner, gid_t group) {
  find_lchown();
  if (fails("lchown", OWNERS, name, CALLER)) FAIL_WITH(-1);
  return REAL(lchown)(name, owner, group);
}

DEFINE_REAL(int, fchownat, (int, const char *, uid_t, gid_t, int))
int fchownat(int dirfd, const char *name, uid_t owner, gid_t group, int flags) {
  find_fchownat();
  if (fails("fchownat", OWNERS, name, CALLER)) FAIL_WITH(-1);
  return REAL(fchownat)(dirfd, name, owner, group, flags);
}

DEFINE_REAL(int, utimensat, (int, const char *, const struct timespec *, int))
int utimensat(int dirfd, const char *name, const struct timespec times[2], int flags) {
  find_utimensat();
  if (fails("utimensat", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(utimensat)(dirfd, name, times, flags);
}

DEFINE_REAL(int, utimes, (const char *, const struct timeval *))
int utimes(const char *name, const struct timeval times[2]) {
  find_utimes();
  if (fails("utimes", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(utimes)(name, times);
}

DEFINE_REAL(int, lutimes, (const char *, const struct timeval *))
int lutimes(const char *name, const struct timeval times[2]) {
  find_lutimes();
  if (fails("lutimes", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(lutimes)(name, times);
}

DEFINE_REAL(int, utime, (const char *, const struct utimbuf *))
int utime(const char *name, const struct utimbuf *times) {
  find_utime();
  if (fails("utime", MAY_FAIL, name, CALLER)) FAIL_WITH(-1);
  return REAL(utime)(name, times);
}

/* ---- Children. ---- */

DEFINE_REAL(pid_t, waitpid, (pid_t, int *, int))
pid_t waitpid(pid_t child, int *status, int options) {
  find_waitpid();
  char detail[32];
  snprintf(detail, sizeof detail, "pid %d", (int)child);
  if (fails("waitpid", MAY_INTERRUPT, detail, CALLER)) FAIL_WITH(-1);
  return REAL(waitpid)(child, status, options);
}
