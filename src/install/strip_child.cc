#include "install/strip_child.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy/stop_signals.h"
#include "copy/temporary_names.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/owned_text.h"

namespace {

// The child: the directory made reachable for strip, then strip itself.
[[noreturn]] void exec_strip(int directory_fd, const char *operand, bool through_proc) {
  // The descriptor stays open across exec only when strip is to find the
  // file through it.
  const bool ready =
      through_proc ? fcntl(directory_fd, F_SETFD, 0) == 0 : fchdir(directory_fd) == 0;
  if (ready)
    execlp("strip", "strip", "--remove-section=.comment", "--remove-section=.note", operand,
           static_cast<char *>(nullptr));
  error(0, errno, "%s", _("cannot run strip"));
  // Not exit(): the close-out of standard output registered by the parent
  // must run in the parent only.
  _exit(1);
}

// What strip is given: a name no other user can lead elsewhere.
owned_text strip_operand(int directory_fd, const char *name, bool through_proc) {
  const std::size_t size = std::strlen(name) + sizeof "/proc/self/fd//" + 3 * sizeof(int);
  auto *operand = static_cast<char *>(alloc_or_die(size));
  if (through_proc)
    std::snprintf(operand, size, "/proc/self/fd/%d/%s", directory_fd, name);
  else
    std::snprintf(operand, size, "./%s", name);
  return owned_text(operand);
}

}  // namespace

void run_strip(int directory_fd, const char *name) {
  const bool through_proc = descriptor_paths_available();
  owned_text operand = strip_operand(directory_fd, name, through_proc);

  // A SIGCHLD that the caller of install set to be ignored would make the
  // system reap the child itself, and the wait below could never learn how
  // it ended.
  signal(SIGCHLD, SIG_DFL);
  // Output still buffered here would otherwise be in the child's copy of
  // the buffer too.
  std::fflush(stdout);

  pid_t child = fork_program();
  if (child < 0) error(EXIT_FAILURE, errno, "%s", _("fork system call failed"));
  if (child == 0) exec_strip(directory_fd, operand.get(), through_proc);

  int wait_status;
  while (waitpid(child, &wait_status, 0) != child) {
    if (errno != EINTR) error(EXIT_FAILURE, errno, "%s", _("strip failed"));
  }
  if (wait_status != 0) error(EXIT_FAILURE, 0, "%s", _("strip failed"));
}
