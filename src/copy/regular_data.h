// Copying the bytes of one file into one destination path: checks that the
// file opened is the one examined, copies in a loop that survives
// interrupted calls, and turns zero runs into holes where asked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct copy_settings;

// 0 when every byte was copied and both files closed cleanly, -1 after a
// reported failure.  *dest_is_new: in, the destination is known absent;
// out, set to 1 when the destination was removed and made anew.
int copy_regular_data(const char *source, const char *destination, const copy_settings *co,
                      mode_t creation_mode, int *dest_is_new, const struct stat *source_status);

// The source opened read-only and checked to be the very file the caller
// examined (same device and inode): a descriptor, or -1 after a reported
// failure.  *opened receives the status of the open descriptor.
int open_examined_source(const char *source, const struct stat *examined, struct stat *opened);

// Copies all the data of the open source into the open, empty destination
// (holes where the settings ask): 0, or -1 after a reported failure.  The
// statuses are those of the two descriptors; the names are what messages
// show.
int copy_file_data(int src, const struct stat &src_status, int dst, const struct stat &dst_status,
                   const char *source, const char *destination, const copy_settings *co);

// Closes fd, reporting "closing %s" with the system error for `name` when
// that fails (a file system may report a lost write only then): 0, or -1.
int close_reporting(int fd, const char *name);

// Bytes written; fewer than count after a failed write (errno from it) or
// a write returning 0 (errno ENOSPC).
std::size_t write_all(int fd, const void *buffer, std::size_t count);
// One write, repeated on EINTR; counts above INT_MAX are lowered.
ssize_t write_retrying(int fd, const void *buffer, std::size_t count);
