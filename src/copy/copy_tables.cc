/*
 * Records files in chained hash tables and finds them again by inode and device, plus the name for
 * named_inode entries. The settings hold dest_table and source_table, which go through note_entry
 * and entry_already_seen; copy_table is global and is used by remember_copy and forget_copy. An
 * adding function builds its heap entry first and lets table_add decide: a returned pointer other
 * than its own means an equal entry was there, and the new one is freed. Lookups use stack probes
 * that own nothing.
 */
#include "copy/copy_tables.h"

#include <error.h>
#include <cerrno>
#include <cstdlib>

#include "copy/copy.h"
#include "support/diagnostics.h"
#include "support/file_names.h"
#include "support/hash_table.h"
#include "support/i18n.h"
#include "support/quote.h"

chained_table *copy_table;

namespace {

// inode_hash serves both entry kinds: the inode is what they hash on.
template <typename Entry>
std::size_t hash_of_inode(const void *entry, std::size_t n) {
  return static_cast<std::size_t>(static_cast<const Entry *>(entry)->inode % n);
}

void release_named_inode(void *item) {
  auto *entry = static_cast<named_inode *>(item);
  std::free(entry->name);
  std::free(entry);
}

void release_copied_inode(void *item) {
  auto *entry = static_cast<copied_inode *>(item);
  std::free(entry->dest_name);
  std::free(entry);
}

// Leaves the name out, so two spellings of one name that same_entry accepts as equal still land in
// the same bucket.
std::size_t source_entry_hash(const void *entry, std::size_t n) {
  return hash_of_inode<named_inode>(entry, n);
}

// The ELF symbol hash, but with bytes taken as signed.
std::size_t name_hash(const char *text, std::size_t n) {
  std::uint32_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // Bytes count as signed, so those above 127 lower the value.
    auto byte = static_cast<std::int32_t>(static_cast<signed char>(*p));
    value = value * 16 + static_cast<std::uint32_t>(byte);
    // Folding the top four bits back keeps value below 2^28, so the next multiplication by 16 fits
    // in 32 bits. The byte 0xe9 counts as -23 and gives 0xffffffe9, which folds to 0x0fffff19, or
    // 19 modulo 79.
    std::uint32_t top = value & 0xf0000000u;
    if (top != 0) {
      value ^= top >> 24;
      value &= ~top;
    }
  }
  return value % n;
}

std::size_t dest_entry_hash(const void *entry, std::size_t n) {
  const auto *e = static_cast<const named_inode *>(entry);
  // The name's hash is already reduced modulo n before the OR: inode 1000 and "abc" with 79
  // buckets give 1000 | 34 = 1002, which is bucket 54.
  std::uint64_t mixed = e->inode | static_cast<std::uint64_t>(name_hash(e->name, n));
  return static_cast<std::size_t>(mixed % n);
}

std::size_t inode_hash(const void *entry, std::size_t n) {
  return hash_of_inode<copied_inode>(entry, n);
}

bool same_entry(const void *probe, const void *stored) {
  const auto *a = static_cast<const named_inode *>(probe);
  const auto *b = static_cast<const named_inode *>(stored);
  return a->inode == b->inode && a->device == b->device && names_same_entry(a->name, b->name);
}

bool same_inode(const void *probe, const void *stored) {
  const auto *a = static_cast<const copied_inode *>(probe);
  const auto *b = static_cast<const copied_inode *>(stored);
  return a->inode == b->inode && a->device == b->device;
}

}  // namespace

void open_dest_table(copy_settings *settings) {
  settings->dest_table =
      table_create(61, nullptr, dest_entry_hash, same_entry, release_named_inode);
}

void open_source_table(copy_settings *settings) {
  settings->source_table =
      table_create(61, nullptr, source_entry_hash, same_entry, release_named_inode);
}

void open_copy_table() {
  copy_table = table_create(103, nullptr, inode_hash, same_inode, release_copied_inode);
  if (copy_table == nullptr) memory_exhausted();
}

void close_copy_table() {
  if (copy_table == nullptr) return;
  table_destroy(copy_table);
  // Back to null, so a second close does nothing and a later remember_copy opens a fresh table.
  copy_table = nullptr;
}

bool entry_already_seen(const chained_table *table, const char *name, const struct stat *status) {
  if (table == nullptr) return false;
  // The probe only borrows name and is never added, so it must not reach release_named_inode.
  named_inode probe{const_cast<char *>(name), status->st_ino, status->st_dev};
  return table_find(table, &probe) != nullptr;
}

void note_entry(chained_table *table, const char *name, const struct stat *status) {
  if (table == nullptr) return;
  auto *entry = static_cast<named_inode *>(alloc_or_die(sizeof(named_inode)));
  entry->name = strdup_or_die(name);
  if (status != nullptr) {
    entry->inode = status->st_ino;
    entry->device = status->st_dev;
  } else {
    struct stat own;
    if (lstat(name, &own) != 0) {
      // The name is already set, so the release frees both allocations; the failure is not
      // reported.
      release_named_inode(entry);
      return;
    }
    entry->inode = own.st_ino;
    entry->device = own.st_dev;
  }
  void *stored = table_add(table, entry);
  if (stored == nullptr) memory_exhausted();
  if (stored != entry) release_named_inode(entry);
}

const char *remember_copy(const char *dest_name, ino_t inode, dev_t device) {
  // A caller that never opened the table still gets a working engine.
  if (copy_table == nullptr) open_copy_table();
  auto *entry = static_cast<copied_inode *>(alloc_or_die(sizeof(copied_inode)));
  entry->inode = inode;
  entry->device = device;
  entry->dest_name = strdup_or_die(dest_name);
  void *stored = table_add(copy_table, entry);
  if (stored == nullptr) memory_exhausted();
  if (stored == entry) return nullptr;
  release_copied_inode(entry);
  // The pointer lasts until forget_copy removes this entry or the table is closed.
  return static_cast<copied_inode *>(stored)->dest_name;
}

int remember_new_directory(const char *name) {
  struct stat status;
  if (stat(name, &status) != 0) {
    error(0, errno, "%s", quote_arg(name));
    return 1;
  }
  // The result is dropped: an identity recorded earlier keeps its first name, and the call still
  // succeeds.
  remember_copy(name, status.st_ino, status.st_dev);
  return 0;
}

void forget_copy(ino_t inode, dev_t device) {
  if (copy_table == nullptr) return;
  // No dest_name is needed, since inode_hash and same_inode read only the two numbers.
  copied_inode probe{inode, device, nullptr};
  void *removed = table_remove(copy_table, &probe);
  if (removed != nullptr) release_copied_inode(removed);
}
