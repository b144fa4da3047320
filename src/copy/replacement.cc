#include "copy/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <error.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "copy/attributes.h"
#include "copy/backup_moves.h"
#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "copy/copy_tables.h"
#include "copy/regular_data.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_fd.h"
#include "support/quote.h"

namespace {

// Temporary names are this prefix and ten random letters and digits.  Their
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

// The address the system gave this run's stack differs from run to run;
// mixed, it makes this run's names unlike another's without a call into
// the system.  Names need only be free at the moment they are made
// (O_EXCL skips a taken one), so the n-th try of every file of a run may
// use the same name.
std::uint64_t random_word(const char *name, int attempt) {
  int here = 0;
  const auto stack = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
  const auto buffer = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name));
  return mix(mix(stack) ^ buffer ^ static_cast<std::uint64_t>(attempt));
}

// Room for the temporary name: the directory part of the destination's
// name (with its slashes), the prefix, then the letters; on the stack, as
// is every name the kernel takes.  A name too long for it is too long for
// the kernel as well.
struct temporary_name {
  char text[PATH_MAX];
  std::size_t directory;  // length of the directory part
  bool fits;
};

// The directory is copied byte by byte on purpose: a first call of the C
// library's copy costs its binding at run time, more than these few bytes.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void prepare_temporary_name(
    temporary_name &name, const char *to_name) {
  name.directory = static_cast<std::size_t>(final_component(to_name) - to_name);
  const std::size_t length = name.directory + sizeof temp_prefix - 1 + random_letters;
  name.fits = length < sizeof name.text;
  if (!name.fits) return;
  for (std::size_t i = 0; i < name.directory; ++i) name.text[i] = to_name[i];
  std::memcpy(name.text + name.directory, temp_prefix, sizeof temp_prefix - 1);
  std::memset(name.text + length - random_letters, 'X', random_letters);
  name.text[length] = '\0';
}

// The letters at `at`, five bits of the random word each.
void fill_random_letters(char *at, int attempt) {
  static const char letters[33] = "0123456789abcdefghijklmnopqrstuv";
  std::uint64_t bits = random_word(at, attempt);
  for (std::size_t i = 0; i < random_letters; ++i, bits >>= 5) at[i] = letters[bits & 31];
}

// Where the letters of a temporary name are: the end of its last component.
char *letters_of(char *name) {
  return final_component(name) + sizeof temp_prefix - 1;
}

// A new file under a free temporary name: a descriptor, or -1 with errno.
// O_EXCL never follows a link and never opens what another made.
int create_temporary(char *name, char *letters) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    fill_random_letters(letters, attempt);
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

// Whether a file made without a name can be given one here.  That is done
// through its descriptor (which the kernel allows to root, and newer
// kernels to the file's opener) or else through /proc/self/fd; without
// /proc the second way is closed, and files are made under a temporary
// name from the start.  A fact of the machine, so it is asked once.
bool unnamed_files_can_be_named() {
  // Set on first use by hand: a guarded initialisation would pull the C++
  // runtime's exception support, and its start-up cost, into the program.
  static int answer = -1;
  struct stat status;
  if (answer < 0) answer = lstat("/proc/self/fd", &status) == 0 ? 1 : 0;
  return answer == 1;
}

// Gives the open, unnamed file its first name: 0, or -1 with errno.
int link_unnamed(int fd, const char *name) {
  if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  char path[sizeof "/proc/self/fd/" + 3 * sizeof fd];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// The new file, open for writing.  When the destination does not exist it
// is made without a name, in the destination's directory: it then gets
// the destination's name in one link, and a run killed part way leaves
// nothing.  Otherwise (or where the file system cannot make unnamed files)
// it is made under the temporary name.  -1 with errno when neither works.
int create_replacement(const entry_state &state, temporary_name &name, replacement_file &file) {
  if (!name.fits) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!state.dest_existed && unnamed_files_can_be_named()) {
    // The directory is the temporary name's own directory part.
    char *end = name.text + name.directory;
    const char kept = *end;
    *end = '\0';
    int fd = open(name.directory > 0 ? name.text : ".", O_WRONLY | O_TMPFILE | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    *end = kept;
    if (fd >= 0) {
      file.named = false;
      return fd;
    }
    // Older kernels take the flag for O_DIRECTORY.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
  file.named = true;
  return create_temporary(name.text, name.text + name.directory + sizeof temp_prefix - 1);
}

// Closes the file and removes what it left under its temporary name.
void discard(replacement_file &file) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  if (file.named && unlink(file.temp_name) != 0 && errno != ENOENT)
    error(0, errno, _("cannot remove %s"), quote_arg(file.temp_name));
}

// Discards the file on every path that does not put it in place.
class temporary_file {
 public:
  explicit temporary_file(replacement_file &file) : file_(file) {}
  ~temporary_file() {
    if (!kept_)
      discard(file_);
    else if (file_.fd >= 0)
      close(file_.fd);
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
  state.work_fd = file.fd;
  // Attribute lists and extended attributes are copied by name.
  const copy_settings *co = state.co;
  const bool by_name = co->xattr_name_pattern != nullptr || co->keep_permissions;
  if (by_name && name_replacement(&file) != 0) return 1;
  // Never the destination's own name: a call by name on a file not yet
  // named finds nothing there.
  state.work_name = file.temp_name;
  int kept = keep_attributes_of(state);
  state.work_name = nullptr;
  state.work_fd = -1;
  if (kept != 0) return 1;

  if (co->finish_replacement != nullptr && co->finish_replacement(&file, co->finish_context) != 0)
    return 1;
  return 0;
}

// Undoes a backup made for a replacement that could not take its place:
// an extra name is removed, a file moved away is put back.
void take_backup_back(const char *backup, const char *to_name, bool name_kept,
                      const copy_settings *co) {
  if (!name_kept) {
    put_backup_back(backup, to_name, co);
  } else if (unlink(backup) != 0) {
    error(0, errno, _("cannot un-backup %s"), quote_arg(to_name));
  }
}

// Closes the file's descriptor, reporting under the destination's name: 0,
// or 1.
int close_replacement(const entry_state &state, replacement_file &file) {
  int fd = file.fd;
  file.fd = -1;
  return close_reporting(fd, state.to_name) == 0 ? 0 : 1;
}

// An unnamed file to the destination's name, which was free: 0, or 1
// after a reported failure.  When the name has been taken since it was
// examined, the file gets its temporary name instead (file.named), to
// replace what is there as any existing destination.  A file system may report a failed write only
// when the file is closed, and a file whose data may be lost must not stand
// under the destination's name even for a moment: the descriptor the data
// went through is closed first, and the file linked through a second one.
int link_in_place(entry_state &state, replacement_file &file) {
  const char *to_name = state.to_name;
  int second = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    error(0, errno, _("cannot create regular file %s"), quote_arg(to_name));
    return 1;
  }
  if (close_replacement(state, file) != 0) {
    close(second);
    return 1;
  }
  file.fd = second;
  if (link_unnamed(second, to_name) != 0) {
    if (errno != EEXIST) {
      error(0, errno, _("cannot create regular file %s"), quote_arg(to_name));
      return 1;
    }
    return name_replacement(&file);
  }
  if (close_replacement(state, file) != 0) {
    // Nothing was written through it, but a failure is a failure: the file
    // was not there before, and it goes again.
    unlink(to_name);
    return 1;
  }
  return 0;
}

// The new file to the destination's name, the old destination to its
// backup first when one is asked for: 0, or 1 after a reported failure,
// with the destination and its backups as they were.
int put_in_place(entry_state &state, replacement_file &file) {
  const char *to_name = state.to_name;
  if (!file.named) {
    if (link_in_place(state, file) != 0) return 1;
    if (!file.named) {
      if (state.co->announce_actions) announce_copy(state.from_name, to_name, nullptr);
      return 0;
    }
  }
  if (close_replacement(state, file) != 0) return 1;

  bool backup_made = false;
  bool name_kept = false;
  if (state.pending_backup != nullptr &&
      make_reported_backup(to_name, state.pending_backup, state.backup_numbered,
                           backup_move::link_beside, &backup_made, &name_kept) != 0)
    return 1;
  const char *backup = state.pending_backup.get();
  if (rename(file.temp_name, to_name) != 0) {
    // Still standing there, the old destination could not be replaced.
    error(0, errno,
          state.dest_existed && (!backup_made || name_kept) ? _("cannot remove %s")
                                                           : _("cannot create regular file %s"),
          quote_arg(to_name));
    if (backup_made) take_backup_back(backup, to_name, name_kept, state.co);
    return 1;
  }
  if (state.co->announce_actions)
    announce_copy(state.from_name, to_name, backup_made ? backup : nullptr);
  return 0;
}

}  // namespace

int name_replacement(replacement_file *file) {
  if (file->named) return 0;
  char *name = const_cast<char *>(file->temp_name);
  char *letters = letters_of(name);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    fill_random_letters(letters, attempt);
    if (link_unnamed(file->fd, name) == 0) {
      file->named = true;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  error(0, errno, _("cannot create regular file %s"), quote_arg(file->dest_name));
  return 1;
}

int reopen_replacement(replacement_file *file, const char *failure_format) {
  // Never through a link, never waiting on a FIFO: only a regular file
  // may be put in place.
  int fd = open(file->temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status;
  int failure = 0;
  if (fd < 0 || fstat(fd, &status) != 0)
    failure = errno;
  else if (!S_ISREG(status.st_mode))
    failure = EINVAL;
  if (failure != 0) {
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
  discard(*file);
}

int make_replacement(entry_state &state) {
  struct stat src_status;
  owned_fd src(open_examined_source(state.from_name, &state.source_status, &src_status));
  if (!src.valid()) return failure_ending(state);

  temporary_name temp;
  prepare_temporary_name(temp, state.to_name);
  replacement_file file{state.to_name, temp.text, state.from_name, &state.source_status, -1, {},
                        false};
  file.fd = create_replacement(state, temp, file);
  if (file.fd < 0) {
    report_unmakeable(state, errno);
    close_reporting(src.release(), state.from_name);
    return failure_ending(state);
  }
  temporary_file guard(file);

  int result = complete(state, src.get(), src_status, file);
  if (close_reporting(src.release(), state.from_name) != 0) result = 1;
  if (result != 0 || put_in_place(state, file) != 0) return failure_ending(state);
  guard.keep();
  if (state.is_argument) note_entry(state.co->dest_table, state.to_name, &file.status);
  return 0;
}
