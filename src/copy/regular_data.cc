#include "copy/regular_data.h"

#include <error.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "copy/copy.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/quote.h"
#include "support/same_inode.h"

namespace {

// Largest block size taken as the unit of hole decisions; beyond it (or
// when the file system reports 0) the unit is the traditional 512 bytes.
constexpr blksize_t largest_chunk = 4 * 1024 * 1024;
constexpr std::size_t fallback_chunk = 512;

// Reads are a whole number of chunks of at least this size, held in a
// buffer on the stack.  Only a destination whose block size is larger
// still (up to largest_chunk) gets one heap buffer of a single chunk.
// Holes are still decided chunk by chunk, so reading more at a time
// changes nothing but the number of system calls.
constexpr std::size_t stack_read_size = 128 * 1024;

// The spare word after the data holds the sentinel of the zero test.
constexpr std::size_t sentinel_room = sizeof(std::uint32_t);

// copy_file_range moves at most this much per call; the loop repeats.
constexpr std::size_t kernel_copy_step = std::size_t{1} << 30;

using aliasing_word = std::uint32_t __attribute__((may_alias));

// Whether the n bytes at p are all zero.  p[n] must be writable: it
// takes the sentinel for the scan and gets its byte back afterwards (for
// every chunk but the last of a read it is the next chunk's first byte).
// The sentinel stops both scans, so neither needs a bounds test.
bool chunk_is_zero(unsigned char *p, std::size_t n) {
  unsigned char saved = p[n];
  p[n] = 1;
  const unsigned char *q = p;
  while (reinterpret_cast<std::uintptr_t>(q) % alignof(std::uint32_t) != 0 && *q == 0) ++q;
  if (*q == 0) {
    const aliasing_word *w = reinterpret_cast<const aliasing_word *>(q);
    while (*w == 0) ++w;
    q = reinterpret_cast<const unsigned char *>(w);
    while (*q == 0) ++q;
  }
  p[n] = saved;
  return q == p + n;
}

bool looks_sparse(const struct stat &st) {
  return static_cast<std::int64_t>(st.st_size) / 512 > static_cast<std::int64_t>(st.st_blocks);
}

// Everything one copy needs between opening the destination and closing it.
struct data_copy {
  int src;
  int dst;
  const char *source;
  const char *destination;
  bool source_regular;
  bool make_holes;
  std::size_t chunk;  // unit of the hole decision
  off_t total = 0;    // bytes of the source consumed, the final length
  bool last_was_hole = false;
};

int report_write_failure(const data_copy &c) {
  error(0, errno, _("writing %s"), quote_arg(c.destination));
  return -1;
}

// Moves the destination's position over a hole of `length` bytes.
int skip_in_destination(data_copy &c, off_t length) {
  if (lseek(c.dst, length, SEEK_CUR) < 0) {
    error(0, errno, _("cannot lseek %s"), quote_arg(c.destination));
    return -1;
  }
  c.last_was_hole = true;
  return 0;
}

int write_run(data_copy &c, const unsigned char *data, std::size_t length) {
  c.last_was_hole = false;
  if (write_all(c.dst, data, length) != length) return report_write_failure(c);
  return 0;
}

// Writes n bytes just read, turning every all-zero chunk into a hole when
// holes are made.  Neighbouring chunks of one kind go out in one call.
int store(data_copy &c, unsigned char *buffer, std::size_t n) {
  if (!c.make_holes) return write_run(c, buffer, n);
  std::size_t run_start = 0;
  bool run_is_hole = false;
  for (std::size_t at = 0; at < n; at += c.chunk) {
    std::size_t length = n - at < c.chunk ? n - at : c.chunk;
    bool zero = chunk_is_zero(buffer + at, length);
    if (at != run_start && zero != run_is_hole) {
      int r = run_is_hole ? skip_in_destination(c, static_cast<off_t>(at - run_start))
                          : write_run(c, buffer + run_start, at - run_start);
      if (r != 0) return r;
      run_start = at;
    }
    run_is_hole = zero;
  }
  return run_is_hole ? skip_in_destination(c, static_cast<off_t>(n - run_start))
                     : write_run(c, buffer + run_start, n - run_start);
}

// The source's unallocated ranges read as zeros, so the loop would turn
// every chunk inside them into a hole anyway; asking the file system where
// its data lies skips reading them.  Chunks that straddle the edge of a
// data range are still read and judged whole.
struct hole_map {
  bool usable;
  // Reads may go on without asking again up to here: the end of the chunk
  // that holds the start of the next hole.
  off_t read_until = 0;
};

// Skips the whole chunks of the hole at c.total, if any, and returns how
// much to read next (0: the usual amount).  -1 after a reported failure.
off_t skip_source_hole(data_copy &c, hole_map &map, std::size_t read_size) {
  const off_t whole = static_cast<off_t>(c.chunk);
  const off_t usual = static_cast<off_t>(read_size);
  if (c.total < map.read_until) {
    off_t left = map.read_until - c.total;
    return left < usual ? left : 0;
  }
  off_t data = lseek(c.src, c.total, SEEK_DATA);
  off_t skip = 0;
  if (data < 0) {
    if (errno != ENXIO) {
      // The file system cannot tell; read everything.
      map.usable = false;
      return 0;
    }
    // No data after this point: all the rest is one hole, a last partial
    // chunk included.
    off_t end = lseek(c.src, 0, SEEK_END);
    if (end < 0) {
      map.usable = false;
      return 0;
    }
    if (end > c.total) skip = end - c.total;
    data = c.total + skip;
  } else if (data > c.total) {
    skip = (data - c.total) / whole * whole;
  }
  if (skip > 0) {
    if (skip_in_destination(c, skip) != 0) return -1;
    c.total += skip;
  }
  off_t hole = lseek(c.src, data, SEEK_HOLE);
  if (hole <= c.total) {  // also a failure (-1): ask again after the next read
    map.read_until = c.total;
    return 0;
  }
  map.read_until = c.total + (hole - c.total + whole - 1) / whole * whole;
  off_t left = map.read_until - c.total;
  return left < usual ? left : 0;
}

// The read/write loop, from c.total to the end of the source.
int copy_loop(data_copy &c) {
  alignas(std::uint64_t) unsigned char stack_buffer[stack_read_size + sentinel_room];
  std::unique_ptr<unsigned char, decltype(&std::free)> heap_buffer(nullptr, &std::free);
  unsigned char *buffer = stack_buffer;
  std::size_t read_size = stack_read_size / c.chunk * c.chunk;
  if (read_size == 0) {
    read_size = c.chunk;
    heap_buffer.reset(static_cast<unsigned char *>(alloc_or_die(read_size + sentinel_room)));
    buffer = heap_buffer.get();
  }

  hole_map map{c.make_holes && c.source_regular};
  // A regular source is read at the count of bytes consumed, so that
  // skipped holes and the kernel's copy need not keep its position.
  bool positional = c.source_regular;
  for (;;) {
    std::size_t want = read_size;
    if (map.usable) {
      off_t limit = skip_source_hole(c, map, read_size);
      if (limit < 0) return -1;
      if (limit > 0) want = static_cast<std::size_t>(limit);
    }
    ssize_t n = positional ? pread(c.src, buffer, want, c.total) : read(c.src, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && positional) {
        // A few kernel files are regular in type yet can only be read in
        // sequence; what was taken from them so far is what was consumed.
        positional = false;
        map.usable = false;
        continue;
      }
      error(0, errno, _("reading %s"), quote_arg(c.source));
      return -1;
    }
    if (n == 0) break;
    c.total += n;
    if (store(c, buffer, static_cast<std::size_t>(n)) != 0) return -1;
  }

  if (c.last_was_hole) {
    // Seeking past the end does not lengthen a file; a byte written there
    // does, and the truncation takes it back off.
    static const unsigned char zero = 0;
    if (write_all(c.dst, &zero, 1) != 1 || ftruncate(c.dst, c.total) != 0)
      return report_write_failure(c);
  }
  return 0;
}

// Lets the kernel copy from the start of the source up to the length its
// status gave.  Stops there, at the first refusal, or at what it takes for
// the end; the read/write loop then goes on from where this left off,
// copies what is left, confirms the end (a file may have grown, and some
// report a length of 0 and must be read) and reports real failures with
// their proper message.  True when the kernel itself has shown the end: a
// call that moved fewer bytes than asked and stopped exactly at the length
// the status gave, so that the confirming read would only find it again.
bool kernel_copy(data_copy &c, off_t length) {
  while (c.total < length) {
    loff_t in = c.total;
    ssize_t n = copy_file_range(c.src, &in, c.dst, nullptr, kernel_copy_step, 0);
    if (n > 0) {
      c.total += n;
      if (static_cast<std::size_t>(n) < kernel_copy_step && c.total == length) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return false;
}

// Opens the destination as the settings and dest_is_new say: a
// descriptor, or -1 after a reported failure.
int open_destination(const char *destination, const copy_settings *co, mode_t creation_mode,
                     int *dest_is_new) {
  // Also when the destination was said to be new: another process may have
  // made it since, and no byte of that file may survive past our length.
  constexpr int create_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  int fd;
  if (*dest_is_new) {
    fd = open(destination, create_flags, creation_mode);
  } else {
    fd = open(destination, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && co->remove_unopenable_dest) {
      if (unlink(destination) != 0) {
        error(0, errno, _("cannot remove %s"), quote_arg(destination));
        return -1;
      }
      *dest_is_new = 1;
      fd = open(destination, create_flags, creation_mode);
    }
  }
  if (fd < 0) error(0, errno, _("cannot create regular file %s"), quote_arg(destination));
  return fd;
}

}  // namespace

int close_reporting(int fd, const char *name) {
  if (close(fd) == 0) return 0;
  error(0, errno, _("closing %s"), quote_arg(name));
  return -1;
}

int open_examined_source(const char *source, const struct stat *examined, struct stat *opened) {
  owned_fd src(openat(AT_FDCWD, source, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!src.valid()) {
    error(0, errno, _("cannot open %s for reading"), quote_arg(source));
    return -1;
  }
  if (fstat(src.get(), opened) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(source));
  } else if (!same_inode(*opened, *examined)) {
    // Another process may have put a different file in the source's place
    // since the caller examined it; copy only the file that was examined.
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote_arg(source));
  } else {
    return src.release();
  }
  close_reporting(src.release(), source);
  return -1;
}

int copy_file_data(int src, const struct stat &src_status, int dst, const struct stat &dst_status,
                   const char *source, const char *destination, const copy_settings *co) {
  std::size_t chunk = dst_status.st_blksize == 0 || dst_status.st_blksize > largest_chunk
                          ? fallback_chunk
                          : static_cast<std::size_t>(dst_status.st_blksize);

  // The source's status was read from its descriptor just before, so it
  // already is what a second look would show.
  bool make_holes = co->sparse_mode == SPARSE_ALWAYS;
  const bool source_regular = S_ISREG(src_status.st_mode);
  const bool dest_regular = S_ISREG(dst_status.st_mode);
  const bool source_sparse = source_regular && looks_sparse(src_status);
  if (co->sparse_mode == SPARSE_AUTO && dest_regular && source_sparse) make_holes = true;

  data_copy c{src, dst, source, destination, source_regular, make_holes, chunk};
  // Without holes to make, the kernel may copy between two regular files.
  // Not when every byte must be written out and the source has holes: a
  // file system that shares blocks would carry those holes over.
  if (!make_holes && source_regular && dest_regular &&
      !(co->sparse_mode == SPARSE_NEVER && source_sparse) && kernel_copy(c, src_status.st_size))
    return 0;
  return copy_loop(c);
}

namespace {

// Steps from opening the destination to closing it.
int copy_into_destination(int src, const struct stat &src_status, const char *source,
                          const char *destination, const copy_settings *co, mode_t creation_mode,
                          int *dest_is_new) {
  int fd = open_destination(destination, co, creation_mode, dest_is_new);
  if (fd < 0) return -1;
  owned_fd dst(fd);

  int result;
  struct stat dst_status;
  if (fstat(dst.get(), &dst_status) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(destination));
    result = -1;
  } else {
    result = copy_file_data(src, src_status, dst.get(), dst_status, source, destination, co);
  }

  if (close_reporting(dst.release(), destination) != 0) result = -1;
  return result;
}

}  // namespace

ssize_t write_retrying(int fd, const void *buffer, std::size_t count) {
  // Larger counts fail with EINVAL on some systems; a short write is fine.
  constexpr std::size_t largest_write = 2147475456;  // 2 GiB less 8 KiB
  if (count > static_cast<std::size_t>(INT_MAX)) count = largest_write;
  for (;;) {
    ssize_t n = write(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::size_t write_all(int fd, const void *buffer, std::size_t count) {
  const auto *at = static_cast<const unsigned char *>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = write_retrying(fd, at + done, count - done);
    if (n < 0) break;
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int copy_regular_data(const char *source, const char *destination, const copy_settings *co,
                      mode_t creation_mode, int *dest_is_new, const struct stat *source_status) {
  struct stat src_status;
  int fd = open_examined_source(source, source_status, &src_status);
  if (fd < 0) return -1;
  owned_fd src(fd);
  int result =
      copy_into_destination(src.get(), src_status, source, destination, co, creation_mode,
                            dest_is_new);
  if (close_reporting(src.release(), source) != 0) result = -1;
  return result;
}
