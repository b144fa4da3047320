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
#include <cstdint>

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
// The depth of stop_signals_deferred scopes, and the first signal noted
// inside them.
volatile std::sig_atomic_t deferring = 0;
volatile std::sig_atomic_t noted_signal = 0;
// The last program started by fork_program, and whether this process is
// such a program before its exec.
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t));
volatile std::sig_atomic_t program_child = 0;
volatile std::sig_atomic_t in_program_child = 0;
bool caught = false;

void fill_stop_set(sigset_t &set) {
  sigemptyset(&set);
  for (const int signal_number : stop_signal_list) sigaddset(&set, signal_number);
}

// Whether the directory entry `name` is "." or "..".
bool is_dot_entry(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The kernel's directory entry as getdents64 returns it.
struct kernel_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Removes what the directory open as `fd` holds: files, and directories
// that are empty (a program given a file there leaves at most a file of
// its own beside it).  readdir allocates, so the entries are read with
// getdents64 into a buffer on the stack.  Each pass lists through a
// descriptor opened for it, since some file systems list only the entries
// that were there when a descriptor was opened; the passes stop at one
// that removed nothing.
void remove_entries(int fd) {
  for (int pass = 0; pass < 4; ++pass) {
    const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    bool removed = false;
    alignas(8) char buffer[2048];
    long length;
    while ((length = syscall(SYS_getdents64, listing, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < length;) {
        const char *entry = buffer + at;
        unsigned short entry_length;
        __builtin_memcpy(&entry_length, entry + offsetof(kernel_dirent64, d_reclen),
                         sizeof entry_length);
        const char *name = entry + offsetof(kernel_dirent64, d_name);
        at += entry_length;
        if (entry_length == 0) break;
        if (is_dot_entry(name)) continue;
        if (unlinkat(fd, name, 0) == 0 || (errno == EISDIR && unlinkat(fd, name, AT_REMOVEDIR) == 0))
          removed = true;
      }
    }
    close(listing);
    if (!removed) return;
  }
}

void remove_file(const leftover &left) {
  if (left.identity_known) {
    struct stat there;
    if (fstatat(left.directory_fd, left.name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        there.st_ino != left.inode || there.st_dev != left.device)
      return;
  }
  unlinkat(left.directory_fd, left.name, 0);
}

void remove_directory(const leftover &left) {
  const int fd =
      openat(left.directory_fd, left.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat there;
  const bool ours =
      fstat(fd, &there) == 0 && there.st_ino == left.inode && there.st_dev == left.device;
  if (ours) remove_entries(fd);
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
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  if (info.si_pid == 0) kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends the process by `signal_number`, with the default action, so that
// the exit status says which signal ended it.  Called from the handler,
// where the signal is blocked until the default action is back.
[[noreturn]] void end_by(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);
}

void on_stop_signal(int signal_number) {
  if (in_program_child != 0) end_by(signal_number);
  if (deferring != 0) {
    if (noted_signal == 0) noted_signal = signal_number;
    return;
  }
  // Another stop signal would enter the handler again from the middle of
  // the removal.
  sigset_t stops;
  fill_stop_set(stops);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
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
  struct sigaction ours {};
  ours.sa_handler = on_stop_signal;
  sigemptyset(&ours.sa_mask);
  // Without SA_RESTART: inside a deferred scope, a call the signal
  // interrupts (a message written to a full pipe, say) ends at once
  // instead of holding the end of the run.
  ours.sa_flags = 0;
  for (const int signal_number : stop_signal_list) {
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaction(signal_number, &ours, nullptr);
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
  sigset_t stops, before;
  fill_stop_set(stops);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t child = fork();
  if (child == 0) in_program_child = 1;
  if (child > 0) program_child = child;
  sigprocmask(SIG_SETMASK, &before, nullptr);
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
  if (deferring == 0 && noted_signal != 0) raise(noted_signal);
}
