// Names of simple (name + suffix) and numbered (name.~N~) backups.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/backup.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/owned_fd.h"

namespace {

// Components this short fit every file system we care about, so the
// file system is not asked about them.
constexpr std::size_t always_fits = 14;
constexpr std::size_t default_name_max = 255;
constexpr std::size_t no_limit = SIZE_MAX;

// The numbered suffix is formatted in this many bytes at the end of the
// buffer: ".~", an int with its sign (11), "~" and the terminator.
constexpr std::size_t numbered_area = 16;
constexpr std::size_t longest_numbered_suffix = 15;

// The name-length limit for the component at `base` inside `name`, asked
// of the directory open as `directory_fd` when it is given (not -1).
std::size_t name_limit_for(char *name, char *base, int directory_fd) {
  errno = 0;
  long answer;
  if (directory_fd != -1 && directory_fd != AT_FDCWD) {
    answer = fpathconf(directory_fd, _PC_NAME_MAX);
  } else if (base == name) {
    answer = pathconf(".", _PC_NAME_MAX);
  } else if (*base == '/') {
    answer = pathconf(name, _PC_NAME_MAX);
  } else {
    char kept = *base;
    *base = '\0';
    answer = pathconf(name, _PC_NAME_MAX);
    *base = kept;
  }
  if (answer < 0) return errno != 0 ? default_name_max : no_limit;
  // A file system that claims no name fits would leave nowhere to put even
  // the replacement character; treat it as one that says nothing useful.
  if (answer == 0) return default_name_max;
  return static_cast<std::size_t>(answer);
}

}  // namespace

int backup_number_in(const char *base, const char *entry_name, std::size_t base_length) {
  // strncmp stops at the entry's end, so a short entry is never overread.
  if (std::strncmp(base, entry_name, base_length) != 0) return 0;
  const char *p = entry_name + base_length;
  if (p[0] != '.' || p[1] != '~') return 0;
  p += 2;
  // Wraps around like a 32-bit two's-complement int, without the undefined
  // behaviour of signed overflow.
  std::uint32_t number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) number = number * 10u + static_cast<std::uint32_t>(*p - '0');
  if (p[0] != '~' || p[1] != '\0') return 0;
  return static_cast<int>(number);
}

namespace {

// The highest N of the entries base.~N~ of the directory `name` in
// `directory_fd`, read through a descriptor of its own: the kernel's
// directory reading, straight into a buffer here, in as few calls as a
// directory stream would make.
int highest_number_below(int directory_fd, const char *name, const char *base, int *failure) {
  if (failure != nullptr) *failure = 0;
  owned_fd dir(openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  int read_failure = 0;
  int highest = 0;
  if (!dir.valid()) {
    read_failure = errno;
  } else {
    const std::size_t base_length = length_without_trailing_slashes(base);
    alignas(dirent64) char entries[32768];
    for (;;) {
      const ssize_t length = syscall(SYS_getdents64, dir.get(), entries, sizeof entries);
      if (length <= 0) {
        if (length < 0) read_failure = errno;
        break;
      }
      for (ssize_t at = 0; at < length;) {
        const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
        at += entry->d_reclen;
        if (entry->d_ino == 0 || std::strlen(entry->d_name) < base_length + 4) continue;
        highest = std::max(highest, backup_number_in(base, entry->d_name, base_length));
      }
    }
    if (close(dir.release()) != 0 && read_failure == 0) read_failure = errno;
  }
  if (read_failure == 0) return highest;
  // Taking "no memory to read the directory" for "no numbered backups"
  // would make the next backup name.~1~ and rename the file over an
  // existing first backup.
  if (read_failure == ENOMEM) memory_exhausted();
  if (failure != nullptr) *failure = read_failure;
  return 0;
}

}  // namespace

int highest_backup_number(const char *base, const char *directory, int *failure) {
  return highest_number_below(AT_FDCWD, directory, base, failure);
}

int highest_backup_number_in(int directory_fd, const char *base, int *failure) {
  return highest_number_below(directory_fd, ".", base, failure);
}

namespace {

// append_suffix_within_limit, the limit asked of `directory_fd` when it
// is given (not -1).
void append_suffix_in(char *name, const char *suffix, char replacement, int directory_fd) {
  char *base = final_component(name);
  const std::size_t base_length = length_without_trailing_slashes(base);
  const std::size_t suffix_length = std::strlen(suffix);
  std::size_t limit = default_name_max;
  if (base_length + suffix_length > always_fits) limit = name_limit_for(name, base, directory_fd);

  if (base_length + suffix_length <= limit) {
    std::memmove(base + base_length, suffix, suffix_length + 1);
  } else if (base_length < limit) {
    base[base_length] = replacement;
    base[base_length + 1] = '\0';
  } else {
    base[limit - 1] = replacement;
    base[limit] = '\0';
  }
}

}  // namespace

void append_suffix_within_limit(char *name, const char *suffix, char replacement) {
  append_suffix_in(name, suffix, replacement, -1);
}

namespace {

// A buffer for file with room for every suffix, and the 16 bytes at its
// end where a numbered suffix is formatted.
struct name_buffer {
  char *text;
  std::size_t size;
  char *numbered_area_start() const { return text + size - numbered_area; }
};

name_buffer allocate_name_buffer(const char *file) {
  const std::size_t suffix_room =
      std::max(std::strlen(plain_backup_suffix) + 1, longest_numbered_suffix);
  const std::size_t size = std::strlen(file) + suffix_room + numbered_area;
  return {static_cast<char *>(std::malloc(size)), size};
}

// Copies file into the buffer and gives it the suffix.
char *finish_name(name_buffer buffer, const char *file, const char *suffix, int directory_fd) {
  std::memcpy(buffer.text, file, std::strlen(file) + 1);
  append_suffix_in(buffer.text, suffix, '~', directory_fd);
  return buffer.text;
}

const char *format_number(name_buffer buffer, int number) {
  char *numbered = buffer.numbered_area_start();
  std::snprintf(numbered, numbered_area, ".~%d~", number);
  return numbered;
}

}  // namespace

char *backup_name_for(const char *file, backup_type type, backup_name_info *info,
                      int directory_fd) {
  name_buffer buffer = allocate_name_buffer(file);
  if (buffer.text == nullptr) return nullptr;
  backup_name_info ignored;
  if (info == nullptr) info = &ignored;
  *info = backup_name_info{};

  const char *suffix = plain_backup_suffix;
  if (type != backup_type::simple) {
    int highest;
    if (directory_fd != -1) {
      highest =
          highest_backup_number_in(directory_fd, final_component(file), &info->directory_failure);
    } else {
      const std::size_t directory_length = directory_part_length(file);
      if (directory_length == 0) {
        std::strcpy(buffer.text, ".");
      } else {
        std::memcpy(buffer.text, file, directory_length);
        buffer.text[directory_length] = '\0';
      }
      highest = highest_backup_number(final_component(file), buffer.text, &info->directory_failure);
    }
    if (type == backup_type::numbered || highest > 0) {
      // The next number wraps around like the numbers read, never overflowing.
      suffix = format_number(buffer, static_cast<int>(static_cast<unsigned>(highest) + 1u));
      info->numbered = true;
    }
  }
  return finish_name(buffer, file, suffix, directory_fd);
}

char *numbered_backup_name(const char *file, int number, int directory_fd) {
  name_buffer buffer = allocate_name_buffer(file);
  if (buffer.text == nullptr) return nullptr;
  return finish_name(buffer, file, format_number(buffer, number), directory_fd);
}

int number_of_backup(const char *file, const char *backup) {
  const char *base = final_component(file);
  return backup_number_in(base, final_component(backup), length_without_trailing_slashes(base));
}
