#include "support/diagnostics.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <new>
#include <stdio_ext.h>
#include <unistd.h>

#include "brindle_config.h"
#include "support/i18n.h"

int failure_exit_status = 1;

void *alloc_or_die(std::size_t size) {
  // malloc(0) may lawfully return null; ask for one byte so that null
  // always means exhaustion.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) memory_exhausted();
  return block;
}

void *realloc_or_die(void *block, std::size_t size) {
  void *moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved == nullptr) memory_exhausted();
  return moved;
}

char *strdup_or_die(const char *text) {
  std::size_t length = std::strlen(text);
  auto *copy = static_cast<char *>(alloc_or_die(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

void memory_exhausted() {
  error(0, 0, "%s", _("memory exhausted"));
  end_process(failure_exit_status);
}

void close_standard_output() {
  // The unlocked form is inline: the programs are single-threaded, and a
  // call through the library would cost its first-call binding at every
  // exit.
  bool had_error = ferror_unlocked(stdout) != 0;
  if (!had_error && __fpending(stdout) == 0) return;

  int errnum = 0;
  bool close_failed = std::fclose(stdout) != 0;
  if (!had_error) {
    if (!close_failed) return;
    errnum = errno;
  }
  error(0, errnum, "%s", _("write error"));
  // We are already running inside exit(); calling exit() again is not
  // allowed, so leave directly.  Standard error is unbuffered.
  _exit(failure_exit_status);
}

void print_version_info(std::FILE *stream, const char *command_name, const char *package,
                        const char *version, const char *author) {
  if (command_name != nullptr)
    std::fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  else
    std::fprintf(stream, "%s %s\n", package, version);
  std::fprintf(stream, _("Written by %s."), author);
  std::fputs("\n\n", stream);
  std::fputs(BRINDLE_NOTICE, stream);
  std::fputs("\n\n", stream);
  std::fputs(_("This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n"),
             stream);
}

void syntax_error(const char *format, const char *argument) {
  std::fputs(program_invocation_name, stderr);
  std::fputs(": ", stderr);
  std::fprintf(stderr, format, argument);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  end_process(2);
}

void start_program(const char *argv0, const char *fallback_name) {
  // An empty command line (argc == 0) leaves no name to show; use ours
  // rather than printing "(null)".
  program_invocation_name = const_cast<char *>(argv0 != nullptr ? argv0 : fallback_name);
  std::setlocale(LC_ALL, "");
  bindtextdomain(BRINDLE_PACKAGE, BRINDLE_LOCALEDIR);
  textdomain(BRINDLE_PACKAGE);
  std::set_new_handler([] { memory_exhausted(); });
}

#ifdef BRINDLE_FUZZING
std::jmp_buf *fuzz_exit_target = nullptr;
#endif

void end_process(int status) {
#ifdef BRINDLE_FUZZING
  if (fuzz_exit_target != nullptr) std::longjmp(*fuzz_exit_target, status + 1);
#endif
  std::exit(status);
}
