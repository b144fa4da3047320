// Names that exist only while a replacement is being made: ".brindle-" and
// ten random letters and digits, made in a directory given by descriptor
// and always created exclusively, so that nothing another process made is
// ever opened, written or removed under one of them.  Their length is
// fixed and short: they fit in any directory whatever the length of the
// destination's own name, and a leftover of a killed run says where it
// came from.
#pragma once

#include <limits.h>

#include <cstddef>

// A temporary name with its terminating zero.
inline constexpr std::size_t temporary_name_size = sizeof ".brindle-" + 10;
using temporary_name = char[temporary_name_size];

// A new regular file of mode 0600 under a free temporary name in
// `directory_fd` (AT_FDCWD: the working directory), open for reading and
// writing: its descriptor, or -1 with errno.  `name` receives the name.
int create_temporary_file(int directory_fd, temporary_name &name);

// A new directory of mode 0700 under a free temporary name: 0, or -1 with
// errno.
int create_temporary_directory(int directory_fd, temporary_name &name);

// Gives the open file `fd`, made without a name, the name `name` in
// `directory_fd`: through its descriptor where the kernel allows that,
// else through /proc/self/fd.  0, or -1 with errno (EEXIST: the name is
// taken).
int link_unnamed(int fd, int directory_fd, const char *name);

// The same under a free temporary name, which `name` receives.
int link_under_temporary_name(int fd, int directory_fd, temporary_name &name);

// A second, free temporary name for a link to the file `from` (a name in
// `directory_fd`), made by link(): 0, or -1 with errno.
int link_to_temporary_name(int directory_fd, const char *from, temporary_name &name);

// The attempt-th name to try (from 0 to temporary_name_attempts - 1), for
// a caller that makes a name its own way and passes over one found taken.
inline constexpr int temporary_name_attempts = 100;
void choose_temporary_name(temporary_name &name, int attempt);

// The path of `name` (and, when given, of `inner` inside it) beside the
// destination `to_name`, whose first `directory_length` bytes are its
// directory part: 0, or -1 with errno ENAMETOOLONG.  For the calls and
// messages that need a whole name.
int path_beside(char (&path)[PATH_MAX], const char *to_name, std::size_t directory_length,
                const char *name, const char *inner = nullptr);

// Reports, with errno, that the temporary name `name` beside `to_name` (as
// for path_beside) could not be removed: what is left there is then named.
void report_leftover(const char *to_name, std::size_t directory_length, const char *name);

// Whether /proc/self/fd gives every open descriptor a path here (a chroot
// may have no /proc).
bool descriptor_paths_available();

// Whether files made without a name are worth making: false once one has
// been found that could never be given a name.
bool unnamed_files_usable();

// Whether the file `fd`, made without a name in `directory_fd`, can be
// given one: through /proc/self/fd, or, without it, through its
// descriptor alone, which older kernels allow only to a process with
// CAP_DAC_READ_SEARCH (newer ones to the process that opened it).  Asked
// once, of the first such file: without either, files are made under a
// temporary name from the start.
bool unnamed_file_linkable(int fd, int directory_fd);
