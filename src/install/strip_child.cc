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
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

namespace {

// What the child runs: `named` as the user wrote it (null for the
// system's strip), and where exec looks it up.
struct strip_command {
  const char *named;
  const char *lookup;
};

// The child: the directory made reachable for strip, then strip itself,
// by exec with an argument vector: no command line is made for a shell,
// so no character of a name can start a command.
[[noreturn]] void exec_strip(int directory_fd, const char *operand, bool through_proc,
                             const strip_command &program) {
  // The descriptor stays open across exec only when strip is to find the
  // file through it.
  const bool ready =
      through_proc ? fcntl(directory_fd, F_SETFD, 0) == 0 : fchdir(directory_fd) == 0;
  if (ready) {
    char comment[] = "--remove-section=.comment";
    char note[] = "--remove-section=.note";
    char system_strip[] = "strip";
    char *const arguments[] = {
        program.named != nullptr ? const_cast<char *>(program.named) : system_strip, comment,
        note, const_cast<char *>(operand), nullptr};
    execvp(program.lookup != nullptr ? program.lookup : system_strip, arguments);
  }
  const int failure = errno;
  if (program.named == nullptr)
    error(0, failure, "%s", _("cannot run strip"));
  else
    error(0, failure, _("cannot run %s"), quote_arg(program.named));
  // Not exit(): the close-out of standard output registered by the parent
  // must run in the parent only.
  _exit(1);
}

// Where exec finds `named`: a relative path with a slash leads from the
// working directory, which the child leaves when /proc is missing; it is
// then made absolute.  `absolute` keeps that name.  False after
// "cannot run %s" when the working directory cannot be named.
bool locate_program(const char *named, bool through_proc, owned_text &absolute,
                    strip_command &program) {
  program = {named, named};
  if (named == nullptr || through_proc || named[0] == '/' || std::strchr(named, '/') == nullptr)
    return true;
  owned_text directory(getcwd(nullptr, 0));
  if (directory == nullptr) {
    const int failure = errno;
    if (failure == ENOMEM) memory_exhausted();
    error(0, failure, _("cannot run %s"), quote_arg(named));
    return false;
  }
  absolute.reset(join_file_names(directory.get(), named));
  if (absolute == nullptr) memory_exhausted();
  program.lookup = absolute.get();
  return true;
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

void run_strip(int directory_fd, const char *name, const char *program_named) {
  const bool through_proc = descriptor_paths_available();
  owned_text operand = strip_operand(directory_fd, name, through_proc);
  owned_text absolute;
  strip_command program;
  if (!locate_program(program_named, through_proc, absolute, program))
    error(EXIT_FAILURE, 0, "%s", _("strip failed"));

  // A SIGCHLD that the caller of install set to be ignored would make the
  // system reap the child itself, and the wait below could never learn how
  // it ended.
  signal(SIGCHLD, SIG_DFL);
  // Output still buffered here would otherwise be in the child's copy of
  // the buffer too.
  std::fflush(stdout);

  pid_t child = fork_program();
  if (child < 0) error(EXIT_FAILURE, errno, "%s", _("fork system call failed"));
  if (child == 0) exec_strip(directory_fd, operand.get(), through_proc, program);

  int wait_status;
  while (waitpid(child, &wait_status, 0) != child) {
    if (errno != EINTR) error(EXIT_FAILURE, errno, "%s", _("strip failed"));
  }
  if (wait_status != 0) error(EXIT_FAILURE, 0, "%s", _("strip failed"));
}
