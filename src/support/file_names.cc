#include "support/file_names.h"

#include <sys/stat.h>

#include <error.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/diagnostics.h"
#include "support/quote.h"
#include "support/same_inode.h"

const char *final_component(const char *name) {
  const char *start = name;
  bool after_slashes = false;
  const char *p = name;
  for (; *p != '\0'; ++p) {
    if (*p == '/') {
      after_slashes = true;
    } else if (after_slashes) {
      start = p;
      after_slashes = false;
    }
  }
  // Only a name made of nothing but slashes keeps a start on a slash; its
  // last component is its last slash.
  if (*start == '/') return p - 1;
  return start;
}

std::size_t length_without_trailing_slashes(const char *name) {
  std::size_t length = std::strlen(name);
  while (length > 1 && name[length - 1] == '/') --length;
  return length;
}

std::size_t directory_part_length(const char *name) {
  std::size_t length = static_cast<std::size_t>(final_component(name) - name);
  while (length > 0 && name[length - 1] == '/') --length;
  if (length > 0) return length;
  return name[0] == '/' ? 1 : 0;
}

char *directory_part(const char *name) {
  std::size_t length = directory_part_length(name);
  if (length == 0) return strdup_or_die(".");
  auto *part = static_cast<char *>(alloc_or_die(length + 1));
  std::memcpy(part, name, length);
  part[length] = '\0';
  return part;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void copy_name_prefix(
    char *to, const char *name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) to[i] = name[i];
  to[length] = '\0';
}

void trim_trailing_slashes(char *name) {
  char *last = final_component(name);
  std::size_t keep = length_without_trailing_slashes(last);
  if (last[keep] != '\0') last[keep] = '\0';
}

char *join_file_names(const char *directory, const char *name) {
  std::size_t directory_length = std::strlen(directory);
  std::size_t name_length = length_without_trailing_slashes(name);
  if (directory_length > SIZE_MAX - 2 - name_length) return nullptr;
  auto *joined = static_cast<char *>(std::malloc(directory_length + name_length + 2));
  if (joined == nullptr) return nullptr;

  std::memcpy(joined, directory, directory_length);
  char *end = joined + directory_length;
  if (directory_length > 0) {
    bool directory_slash = directory[directory_length - 1] == '/';
    bool name_slash = name[0] == '/';
    if (directory_slash && name_slash)
      --end;
    else if (!directory_slash && !name_slash)
      *end++ = '/';
  }
  std::memcpy(end, name, name_length);
  end[name_length] = '\0';
  return joined;
}

namespace {

// Without the directory's identity the question cannot be answered, and a
// guess either way could let a copy destroy its own source: end the run.
[[noreturn]] void cannot_examine(char *directory, char *other, int errnum) {
  std::free(other);
  // Quoted like every other name in a message: a directory name from a
  // copied tree may hold control bytes that must not reach the terminal.
  error(0, errnum, "%s", quote_arg(directory));
  std::free(directory);
  end_process(1);
}

}  // namespace

bool names_same_entry(const char *a, const char *b) {
  const char *last_a = final_component(a);
  const char *last_b = final_component(b);
  std::size_t length_a = length_without_trailing_slashes(last_a);
  std::size_t length_b = length_without_trailing_slashes(last_b);
  if (length_a != length_b || std::memcmp(last_a, last_b, length_a) != 0) return false;

  char *directory_a = directory_part(a);
  char *directory_b = directory_part(b);
  struct stat status_a, status_b;
  if (stat(directory_a, &status_a) != 0) cannot_examine(directory_a, directory_b, errno);
  if (stat(directory_b, &status_b) != 0) cannot_examine(directory_b, directory_a, errno);
  std::free(directory_a);
  std::free(directory_b);
  return same_inode(status_a, status_b);
}
