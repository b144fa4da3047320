// A chained hash table of caller-owned items (non-null pointers) with
// caller-supplied hash, equality and release functions, prime bucket
// counts, and a sizing record that says when it grows or shrinks.
// Exhaustion is reported by the result (null or false), never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct table_sizing {
  float shrink_below;
  float shrink_by;
  float grow_above;
  float grow_by;
  bool size_is_bucket_count;
};

extern const table_sizing default_sizing;  // 0.0, 1.0, 0.8, 1.414, false

struct chain_link {
  void *item;
  chain_link *next;
};

// hash_fn must return a value below the bucket count it is given.
using table_hash_fn = std::size_t (*)(const void *item, std::size_t bucket_count);
using table_equal_fn = bool (*)(const void *probe, const void *stored);
using table_release_fn = void (*)(void *item);

struct chained_table {
  chain_link *bucket_array;
  const chain_link *bucket_end;
  std::uint32_t bucket_count;
  std::uint32_t buckets_in_use;
  std::uint32_t entry_total;
  const table_sizing *sizing;
  table_hash_fn hash_fn;
  table_equal_fn equal_fn;
  table_release_fn release_fn;
  chain_link *spare_links;
};

chained_table *table_create(std::size_t size, const table_sizing *sizing, table_hash_fn hash_fn,
                            table_equal_fn equal_fn, table_release_fn release_fn);
void *table_find(const chained_table *table, const void *probe);
// The item when added; the stored equal item when present; null when out
// of memory.
void *table_add(chained_table *table, void *item);
void *table_remove(chained_table *table, const void *probe);
bool table_resize(chained_table *table, std::size_t size);
void table_destroy(chained_table *table);

std::size_t table_bucket_count(const chained_table *table);
std::size_t table_buckets_in_use(const chained_table *table);
std::size_t table_entry_total(const chained_table *table);
std::size_t table_longest_chain(const chained_table *table);
bool table_counts_agree(const chained_table *table);
void table_print_stats(const chained_table *table, std::FILE *stream);
void *table_first(const chained_table *table);
void *table_next(const chained_table *table, const void *item);
std::size_t table_collect(const chained_table *table, void **array, std::size_t room);
std::size_t table_visit(const chained_table *table, bool (*visitor)(void *item, void *context),
                        void *context);
void table_wipe(chained_table *table);
void sizing_fill_defaults(table_sizing *record);
std::size_t string_hash_31(const char *text, std::size_t n);
