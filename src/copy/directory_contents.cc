/*
 * Collects a directory's names into one heap block, then walks that block and copies each entry to
 * the same name under the destination. The stream is closed before the first copy starts, so
 * entries are copied from a finished list. A directory that can't be read ends the call at once,
 * while a failed entry only marks the result and the walk goes on.
 */
#include "copy/directory_contents.h"

#include <dirent.h>

#include <error.h>
#include <cerrno>
#include <cstring>
#include <limits>

#include "copy/copy.h"
#include "copy/copy_entry.h"
#include "support/diagnostics.h"
#include "support/directory_stream.h"
#include "support/file_names.h"
#include "support/i18n.h"
#include "support/owned_text.h"
#include "support/quote.h"

char *read_directory_names(const char *directory) {
  directory_stream stream(directory);
  if (stream.get() == nullptr) return nullptr;

  std::size_t capacity = 512;
  std::size_t used = 0;
  owned_text names(static_cast<char *>(alloc_or_die(capacity)));
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();

  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent *entry = readdir(stream.get());
    if (entry == nullptr) break;
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::size_t n = std::strlen(name) + 1;
    if (n > most - used) memory_exhausted();
    // Keep room for the final NUL as well.
    std::size_t grown = capacity;
    // Equality must also grow: with capacity 512, used 500 and n 12, the names fill the block
    // exactly and the final NUL at index 512 needs the step to 1024.
    while (grown <= used + n) {
      if (grown > most / 2) memory_exhausted();
      grown *= 2;
    }
    if (grown != capacity) {
      // release() hands the old block to the reallocation, so the owner doesn't free it a second
      // time.
      names.reset(static_cast<char *>(realloc_or_die(names.release(), grown)));
      capacity = grown;
    }
    std::memcpy(names.get() + used, name, n);
    used += n;
  }
  names.get()[used] = '\0';

  int failure = errno;
  // A failed close discards the list too, and its errno replaces an earlier read error.
  if (!stream.close()) failure = errno;
  if (failure != 0) {
    names.reset();
    errno = failure;
    return nullptr;
  }
  return names.release();
}

int copy_directory_contents(const char *source_dir, const char *dest_dir, int dest_is_new,
                            const struct stat *source_status, const ancestor_entry *ancestors,
                            const copy_settings *co, int *nested_in_self) {
  // Below a top-level argument links are copied as links; the change must
  // reach this directory's whole subtree but never the caller's record.
  copy_settings own = *co;
  bool failed = false;

  owned_text names(read_directory_names(source_dir));
  if (names == nullptr) {
    error(0, errno, _("cannot access %s"), quote_arg(source_dir));
    return -1;
  }
  if (own.link_following == FOLLOW_ARGUMENTS) own.status_reader = status_nofollow;

  for (const char *name = names.get(); *name != '\0'; name += std::strlen(name) + 1) {
    owned_text source_name(join_file_names(source_dir, name));
    owned_text dest_name(join_file_names(dest_dir, name));
    if (source_name == nullptr || dest_name == nullptr) memory_exhausted();
    int nested = 0;
    // The |= on a bool doesn't short-circuit, so the copy still runs after an earlier entry has
    // failed.
    failed |= copy_one_entry(source_name.get(), dest_name.get(), dest_is_new, source_status->st_dev,
                             ancestors, &own, 0, &nested, nullptr) != 0;
    *nested_in_self |= nested;
  }
  return failed ? -1 : 0;
}
