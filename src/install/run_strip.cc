#include "install/run_strip.h"

#include <errno.h>
#include <error.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/owned_text.h"

namespace {

// strip would take a name beginning with '-' for an option.  Only a
// relative name can begin with '-', so "./" in front names the same file.
owned_text with_dot_slash(const char *name) {
  std::size_t length = std::strlen(name);
  auto *prefixed = static_cast<char *>(alloc_or_die(length + 3));
  std::memcpy(prefixed, "./", 2);
  std::memcpy(prefixed + 2, name, length + 1);
  return owned_text(prefixed);
}

[[noreturn]] void exec_strip(const char *operand) {
  execlp("strip", "strip", "--remove-section=.comment", "--remove-section=.note", operand,
         static_cast<char *>(nullptr));
  error(0, errno, "%s", _("cannot run strip"));
  // Not exit(): the close-out of standard output registered by the parent
  // must run in the parent only.
  _exit(1);
}

}  // namespace

int run_strip(const char *name) {
  owned_text prefixed;
  const char *operand = name;
  if (name[0] == '-') {
    prefixed = with_dot_slash(name);
    operand = prefixed.get();
  }

  // A SIGCHLD that the caller of install set to be ignored would make the
  // system reap the child itself, and the wait below could never learn how
  // it ended.
  signal(SIGCHLD, SIG_DFL);
  // Output still buffered here would otherwise be in the child's copy of
  // the buffer too.
  std::fflush(stdout);

  pid_t child = fork();
  if (child < 0) {
    error(0, errno, "%s", _("fork system call failed"));
    return 1;
  }
  if (child == 0) exec_strip(operand);

  int wait_status;
  while (waitpid(child, &wait_status, 0) != child) {
    if (errno != EINTR) {
      error(0, errno, "%s", _("strip failed"));
      return 1;
    }
  }
  if (wait_status != 0) {
    error(0, 0, "%s", _("strip failed"));
    return 1;
  }
  return 0;
}
