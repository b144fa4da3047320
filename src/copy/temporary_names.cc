#include "copy/temporary_names.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <error.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/i18n.h"
#include "support/quote.h"

namespace {

constexpr char prefix[] = ".brindle-";
constexpr std::size_t random_letters = temporary_name_size - sizeof prefix;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The kernel hands every process sixteen random bytes (the auxiliary
// vector's AT_RANDOM), so two runs choose different names even where
// addresses are not randomised; the stack's address and the buffer's add
// what differs between the names of one run.  Names need only be free at
// the moment they are made (creation is exclusive), so nothing has to be
// remembered between calls.
std::uint64_t random_word(const char *buffer, int attempt) {
  std::uint64_t kernel = 0;
  if (const void *bytes = reinterpret_cast<const void *>(getauxval(AT_RANDOM)))
    std::memcpy(&kernel, bytes, sizeof kernel);
  int here = 0;
  const auto stack = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here));
  const auto at = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer));
  return mix(mix(kernel ^ stack) ^ at ^ static_cast<std::uint64_t>(attempt));
}

}  // namespace

// Five bits of the random word for each letter.
void choose_temporary_name(temporary_name &name, int attempt) {
  static const char letters[33] = "0123456789abcdefghijklmnopqrstuv";
  std::memcpy(name, prefix, sizeof prefix - 1);
  std::uint64_t bits = random_word(name, attempt);
  char *at = name + sizeof prefix - 1;
  for (std::size_t i = 0; i < random_letters; ++i, bits >>= 5) at[i] = letters[bits & 31];
  at[random_letters] = '\0';
}

namespace {

// Calls make(name) with one free name after another until it succeeds or
// fails for another reason than a taken name: 0, or -1 with errno.
template <typename maker>
int with_free_name(temporary_name &name, maker make) {
  for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    choose_temporary_name(name, attempt);
    if (make(static_cast<const char *>(name)) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int create_temporary_file(int directory_fd, temporary_name &name) {
  int fd = -1;
  // O_EXCL never follows a link and never opens what another made.
  int made = with_free_name(name, [&](const char *try_name) {
    fd = openat(directory_fd, try_name,
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
    return fd >= 0 ? 0 : -1;
  });
  return made == 0 ? fd : -1;
}

int create_temporary_directory(int directory_fd, temporary_name &name) {
  return with_free_name(
      name, [&](const char *try_name) { return mkdirat(directory_fd, try_name, S_IRWXU); });
}

int link_unnamed(int fd, int directory_fd, const char *name) {
  if (linkat(fd, "", directory_fd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  char path[sizeof "/proc/self/fd/" + 3 * sizeof fd];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, directory_fd, name, AT_SYMLINK_FOLLOW);
}

int link_under_temporary_name(int fd, int directory_fd, temporary_name &name) {
  return with_free_name(
      name, [&](const char *try_name) { return link_unnamed(fd, directory_fd, try_name); });
}

int link_to_temporary_name(int directory_fd, const char *from, temporary_name &name) {
  return with_free_name(name, [&](const char *try_name) {
    return linkat(directory_fd, from, directory_fd, try_name, 0);
  });
}

int path_beside(char (&path)[PATH_MAX], const char *to_name, std::size_t directory_length,
                const char *name, const char *inner) {
  const int directory = static_cast<int>(directory_length);
  const int length =
      inner != nullptr
          ? std::snprintf(path, sizeof path, "%.*s%s/%s", directory, to_name, name, inner)
          : std::snprintf(path, sizeof path, "%.*s%s", directory, to_name, name);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof path) return 0;
  errno = ENAMETOOLONG;
  return -1;
}

void report_leftover(const char *to_name, std::size_t directory_length, const char *name) {
  const int failure = errno;
  char path[PATH_MAX];
  const bool fits = path_beside(path, to_name, directory_length, name) == 0;
  error(0, failure, _("cannot remove %s"), quote_arg(fits ? path : name));
}

bool descriptor_paths_available() {
  // A fact of the machine, so it is asked once.  Set on first use by hand:
  // a guarded initialisation would pull the C++ runtime's exception
  // support, and its start-up cost, into the program.
  static int answer = -1;
  struct stat status;
  if (answer < 0) answer = fstatat(AT_FDCWD, "/proc/self/fd", &status, AT_SYMLINK_NOFOLLOW) == 0;
  return answer == 1;
}

namespace {

// Whether files made without a name can be given one here: -1 until the
// first such file has been asked about.  Set by hand, as above.
int unnamed_linkable = -1;

}  // namespace

bool unnamed_files_usable() {
  return unnamed_linkable != 0;
}

bool unnamed_file_linkable(int fd, int directory_fd) {
  if (unnamed_linkable < 0) {
    // A link through the descriptor alone to the name "." is refused for
    // its source (ENOENT) before its target is looked at: where the
    // kernel would link the file, the answer is that "." exists.
    unnamed_linkable = descriptor_paths_available() ||
                       (linkat(fd, "", directory_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST);
  }
  return unnamed_linkable == 1;
}
