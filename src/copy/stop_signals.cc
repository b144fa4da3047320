#include "copy/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "copy/directory_emptying.h"

namespace {

constexpr int stop_signal_list[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

enum leftover_kind : int { LEFTOVER_NONE, LEFTOVER_FILE, LEFTOVER_DIRECTORY };

struct leftover {
  int directory_fd;
  temporary_name name;
  bool identity_known;
  dev_t device;
  ino_t inode;
};

// What the handler removes.  `record` is written only while `kind` says
// LEFTOVER_NONE, and `kind` set after it, so that the handler, which runs
// on this same thread, never reads it half written.
leftover record;
volatile std::sig_atomic_t kind = LEFTOVER_NONE;
// The depth of stop_signals_deferred scopes, and the signals noted inside
// them, one flag for each of stop_signal_list.
volatile std::sig_atomic_t deferring = 0;
volatile std::sig_atomic_t noted[sizeof stop_signal_list / sizeof stop_signal_list[0]] = {};
// The last program started by fork_program, and whether this process is
// such a program before its exec.
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t));
volatile std::sig_atomic_t program_child = 0;
volatile std::sig_atomic_t in_program_child = 0;
bool caught = false;

// Signal masks and the calls on them, and on processes, are the kernel's
// own, reached through syscall(), and handlers are set with signal(),
// which the program calls anyway: every other C library function it
// names would be one more name for the dynamic linker at every start,
// for the sake of the few runs that are stopped.
struct kernel_mask {
  unsigned long words[((_NSIG - 1) / 8 + sizeof(unsigned long) - 1) / sizeof(unsigned long)];
};
constexpr long kernel_mask_size = (_NSIG - 1) / 8;

void add_to_mask(kernel_mask &mask, int signal_number) {
  constexpr int word_bits = 8 * sizeof(unsigned long);
  const int bit = signal_number - 1;
  mask.words[bit / word_bits] |= 1ul << (bit % word_bits);
}

kernel_mask stop_mask() {
  kernel_mask mask{};
  for (const int signal_number : stop_signal_list) add_to_mask(mask, signal_number);
  return mask;
}

long change_mask(int how, const kernel_mask *mask, kernel_mask *before) {
  return syscall(SYS_rt_sigprocmask, how, mask, before, kernel_mask_size);
}

// This thread, the process's only one.
void signal_self(int signal_number) {
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal_number);
}

// Whether `there` is the file the record names.
bool is_recorded(const struct stat &there, const leftover &left) {
  return there.st_ino == left.inode && there.st_dev == left.device;
}

void remove_file(const leftover &left) {
  if (left.identity_known) {
    struct stat there;
    if (fstatat(left.directory_fd, left.name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_recorded(there, left))
      return;
  }
  unlinkat(left.directory_fd, left.name, 0);
}

void remove_directory(const leftover &left) {
  const int fd =
      openat(left.directory_fd, left.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat there;
  const bool ours = fstat(fd, &there) == 0 && is_recorded(there, left);
  if (ours) empty_directory(fd);
  close(fd);
  if (ours) unlinkat(left.directory_fd, left.name, AT_REMOVEDIR);
}

// A program still working in the directory would go on writing there: it
// is killed (its work is being discarded) and waited for.  One already
// waited for is left alone, since its process id may be another's now.
void end_program_child() {
  const pid_t child = program_child;
  if (child <= 0) return;
  siginfo_t info;
  info.si_pid = 0;
  if (syscall(SYS_waitid, P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != 0) return;
  if (info.si_pid == 0) syscall(SYS_kill, child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends the process by `signal_number`, with the default action, so that
// the exit status says which signal ended it.  Called from the handler,
// where the signal is blocked until the default action is back.
[[noreturn]] void end_by(int signal_number) {
  signal(signal_number, SIG_DFL);
  signal_self(signal_number);
  kernel_mask only{};
  add_to_mask(only, signal_number);
  change_mask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}

void on_stop_signal(int signal_number) {
  if (in_program_child != 0) end_by(signal_number);
  if (deferring != 0) {
    for (std::size_t i = 0; i < sizeof noted / sizeof noted[0]; ++i)
      if (stop_signal_list[i] == signal_number) noted[i] = 1;
    return;
  }
  // Another stop signal would enter the handler again from the middle of
  // the removal.
  const kernel_mask stops = stop_mask();
  change_mask(SIG_BLOCK, &stops, nullptr);
  end_program_child();
  const int what = kind;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (what == LEFTOVER_FILE) remove_file(record);
  if (what == LEFTOVER_DIRECTORY) remove_directory(record);
  end_by(signal_number);
}

void set_record(int what, int directory_fd, const temporary_name &name, const struct stat *identity) {
  kind = LEFTOVER_NONE;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.directory_fd = directory_fd;
  for (std::size_t i = 0; i < temporary_name_size; ++i) record.name[i] = name[i];
  record.identity_known = identity != nullptr;
  if (identity != nullptr) {
    record.device = identity->st_dev;
    record.inode = identity->st_ino;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  kind = what;
}

}  // namespace

void catch_stop_signals() {
  if (caught) return;
  caught = true;
  // signal() says what it replaces only once it has replaced it: a signal
  // that was ignored and comes in between is noted, and forgotten when the
  // signal is ignored again.
  const stop_signals_deferred deferred;
  for (std::size_t i = 0; i < sizeof noted / sizeof noted[0]; ++i) {
    if (signal(stop_signal_list[i], on_stop_signal) != SIG_IGN) continue;
    signal(stop_signal_list[i], SIG_IGN);
    noted[i] = 0;
  }
}

void stop_removes_file(int directory_fd, const temporary_name &name, const struct stat *identity) {
  set_record(LEFTOVER_FILE, directory_fd, name, identity);
}

void stop_removes_directory(int directory_fd, const temporary_name &name,
                            const struct stat &identity) {
  set_record(LEFTOVER_DIRECTORY, directory_fd, name, &identity);
}

void stop_removes_nothing() {
  kind = LEFTOVER_NONE;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

pid_t fork_program() {
  if (!caught) return fork();
  const kernel_mask stops = stop_mask();
  kernel_mask before{};
  change_mask(SIG_BLOCK, &stops, &before);
  const pid_t child = fork();
  if (child == 0) in_program_child = 1;
  if (child > 0) program_child = child;
  change_mask(SIG_SETMASK, &before, nullptr);
  return child;
}

stop_signals_deferred::stop_signals_deferred() {
  deferring = deferring + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

stop_signals_deferred::~stop_signals_deferred() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  deferring = deferring - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (deferring != 0) return;
  // One of those noted ends the run.
  for (std::size_t i = 0; i < sizeof noted / sizeof noted[0]; ++i)
    if (noted[i] != 0) signal_self(stop_signal_list[i]);
}
