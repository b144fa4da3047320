#include "copy/replacement.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "copy/attributes.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "copy/copy_tables.h"
#include "copy/regular_data.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/owned_text.h"
#include "support/quote.h"

namespace {

// Temporary names are this prefix and random letters and digits.  Their
// length is fixed and short, so they fit in any directory whatever the
// length of the destination's own name, and a leftover of a killed run
// says where it came from.
constexpr char temp_prefix[] = ".brindle-";
constexpr std::size_t random_letters = 10;
constexpr int attempts = 100;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The kernel hands every new program 16 random bytes; they make this
// run's names unlike those of any other, without a system call.  Names
// need only be free at the moment they are made (a taken one is skipped),
// so the n-th try of every file of a run may use the same name.
std::uint64_t random_word(int attempt) {
  std::uint64_t seed[2] = {0, 0};
  if (const void *bytes = reinterpret_cast<const void *>(getauxval(AT_RANDOM))) {
    std::memcpy(seed, bytes, sizeof seed);
  } else {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    seed[0] = static_cast<std::uint64_t>(now.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&now);
  }
  return mix(seed[0] ^ mix(seed[1] + static_cast<std::uint64_t>(attempt)));
}

// dir part of to_name (with its slash), the prefix, then the letters.
owned_text temporary_name_for(const char *to_name) {
  std::size_t directory = directory_part_length(to_name);
  // directory_part_length leaves out the slash that ends the directory
  // (but the root's own).
  if (directory > 0 && to_name[directory - 1] != '/') ++directory;
  const std::size_t length = directory + sizeof temp_prefix - 1 + random_letters;
  auto *name = static_cast<char *>(alloc_or_die(length + 1));
  std::memcpy(name, to_name, directory);
  std::memcpy(name + directory, temp_prefix, sizeof temp_prefix - 1);
  std::memset(name + length - random_letters, 'X', random_letters);
  name[length] = '\0';
  return owned_text(name);
}

void fill_random_letters(char *name, int attempt) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = random_word(attempt);
  char *at = name + std::strlen(name) - random_letters;
  for (std::size_t i = 0; i < random_letters; ++i) {
    at[i] = letters[bits % (sizeof letters - 1)];
    bits /= sizeof letters - 1;
  }
}

// A new file under a free temporary name: a descriptor, or -1 with errno.
// O_EXCL never follows a link and never opens what another made.
int create_temporary(char *name) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    fill_random_letters(name, attempt);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  S_IRUSR | S_IWUSR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The temporary file cannot be made.  Where the reason would also have
// kept the old destination from being removed (or moved to its backup),
// it is reported as such, as it would be without the temporary file.
void report_unmakeable(const entry_state &state, int failure) {
  const bool removal_refused = failure == EACCES || failure == EPERM || failure == EROFS;
  const char *format = _("cannot create regular file %s");
  if (state.dest_existed && removal_refused)
    format = state.pending_backup != nullptr ? _("cannot backup %s") : _("cannot remove %s");
  error(0, failure, format, quote_arg(state.to_name));
}

// Removes the temporary file on every path that does not put it in place.
class temporary_file {
 public:
  explicit temporary_file(replacement_file &file) : file_(file) {}
  ~temporary_file() {
    if (file_.fd >= 0) close(file_.fd);
    if (!kept_ && unlink(file_.temp_name) != 0 && errno != ENOENT)
      error(0, errno, _("cannot remove %s"), quote_arg(file_.temp_name));
  }
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;
  void keep() { kept_ = true; }

 private:
  replacement_file &file_;
  bool kept_ = false;
};

// Data, the engine's own attributes, the finisher: 0, or 1 after a
// reported failure.
int complete(entry_state &state, int src, const struct stat &src_status, replacement_file &file) {
  const char *to_name = state.to_name;
  if (fstat(file.fd, &file.status) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_arg(to_name));
    return 1;
  }
  if (copy_file_data(src, src_status, file.fd, file.status, state.from_name, to_name, state.co) !=
      0)
    return 1;

  // The file is new whatever stood under the destination's name.
  state.dest_is_new = 1;
  state.dest_status = file.status;
  state.work_name = file.temp_name;
  state.work_fd = file.fd;
  int kept = keep_attributes_of(state);
  state.work_name = nullptr;
  state.work_fd = -1;
  if (kept != 0) return 1;

  const copy_settings *co = state.co;
  if (co->finish_replacement != nullptr && co->finish_replacement(&file, co->finish_context) != 0)
    return 1;

  // A file system may report a failed write only here.
  int fd = file.fd;
  file.fd = -1;
  if (close(fd) != 0) {
    error(0, errno, _("closing %s"), quote_arg(to_name));
    return 1;
  }
  return 0;
}

// The old destination to its backup (when one is asked for), the new file
// to the destination's name: 0, or 1 after a reported failure, with the
// destination and its backups as they were.
int put_in_place(entry_state &state, const replacement_file &file) {
  const char *to_name = state.to_name;
  const char *backup = state.pending_backup.get();
  bool backup_made = false;
  if (backup != nullptr) {
    int failure = move_to_backup(to_name, backup);
    if (failure != 0 && failure != ENOENT) {
      error(0, failure, _("cannot backup %s"), quote_arg(to_name));
      return 1;
    }
    backup_made = failure == 0;
  }
  if (rename(file.temp_name, to_name) != 0) {
    // Still standing there, the old destination could not be replaced.
    error(0, errno,
          state.dest_existed && !backup_made ? _("cannot remove %s")
                                             : _("cannot create regular file %s"),
          quote_arg(to_name));
    if (backup_made) put_backup_back(backup, to_name, state.co);
    return 1;
  }
  if (state.co->announce_actions) {
    std::printf("%s -> %s", quote_arg_n(0, state.from_name), quote_arg_n(1, to_name));
    if (backup_made) std::printf(_(" (backup: %s)"), quote_arg(backup));
    std::putchar('\n');
  }
  return 0;
}

}  // namespace

int move_to_backup(const char *to_name, const char *backup) {
  return rename(to_name, backup) == 0 ? 0 : errno;
}

int reopen_replacement(replacement_file *file, const char *failure_format) {
  // Never through a link, never waiting on a FIFO: only a regular file
  // may be put in place.
  int fd = open(file->temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    int failure = fd < 0 || S_ISREG(status.st_mode) ? errno : EINVAL;
    error(0, failure, failure_format, quote_arg(file->dest_name));
    if (fd >= 0) close(fd);
    return 1;
  }
  int old = file->fd;
  file->fd = fd;
  file->status = status;
  if (old >= 0 && close(old) != 0) {
    error(0, errno, _("closing %s"), quote_arg(file->dest_name));
    return 1;
  }
  return 0;
}

void abandon_replacement(replacement_file *file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  unlink(file->temp_name);
}

creation_outcome make_replacement(entry_state &state) {
  struct stat src_status;
  owned_fd src(open_examined_source(state.from_name, &state.source_status, &src_status));
  if (!src.valid()) return creation_outcome::failure_ending;

  owned_text temp = temporary_name_for(state.to_name);
  replacement_file file{state.to_name, temp.get(), state.from_name, &state.source_status, -1, {}};
  file.fd = create_temporary(temp.get());
  if (file.fd < 0) {
    report_unmakeable(state, errno);
    if (!src.close_now()) error(0, errno, _("closing %s"), quote_arg(state.from_name));
    return creation_outcome::failure_ending;
  }
  temporary_file guard(file);

  int result = complete(state, src.get(), src_status, file);
  if (!src.close_now()) {
    error(0, errno, _("closing %s"), quote_arg(state.from_name));
    result = 1;
  }
  if (result != 0 || put_in_place(state, file) != 0) return creation_outcome::failure_ending;
  guard.keep();
  if (state.is_argument) note_entry(state.co->dest_table, state.to_name, &file.status);
  return creation_outcome::succeeded;
}
