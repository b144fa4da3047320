// How both programs report failures and end: the process-wide failure
// status, allocation that cannot fail, the close-out of standard output at
// exit, the version block, and the start-up they share.
#pragma once

#include <cstddef>
#include <cstdio>

// Exit status used when the support library itself must end the process
// (memory exhausted, write error at exit).  1 unless the program sets it.
extern int failure_exit_status;

void *alloc_or_die(std::size_t size);
void *realloc_or_die(void *block, std::size_t size);
char *strdup_or_die(const char *text);
[[noreturn]] void memory_exhausted();

// Registered with atexit(); reports a failed or unflushable standard output
// with "write error" and ends with failure_exit_status.
void close_standard_output();

void print_version_info(std::FILE *stream, const char *command_name, const char *package,
                        const char *version, const char *author);

// For test only: prints "<program>: <format with argument>\n" to standard
// error and exits with status 2.  The format is already translated.
[[noreturn]] void syntax_error(const char *format, const char *argument);

// Start-up common to both programs: remember the program name (falling back
// to fallback_name when the command line is empty), set the locale, bind and
// select the text domain, and route C++ allocation failures to
// memory_exhausted().  The caller then sets failure_exit_status and
// registers close_standard_output, in the order its own start-up demands.
void start_program(const char *argv0, const char *fallback_name);

// Ends the process with the given status.  Every fatal path of the support
// library goes through here so that a fuzzing build can catch it.
[[noreturn]] void end_process(int status);

#ifdef BRINDLE_FUZZING
#include <csetjmp>
// Fuzzing builds only: when set, end_process() jumps here (with status + 1)
// instead of exiting, so that one process can run many inputs.
extern std::jmp_buf *fuzz_exit_target;
#endif
