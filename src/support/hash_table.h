// A chained hash table of caller-owned items (non-null pointers) with
// caller-supplied hash, equality and release functions, prime bucket
// counts, and a sizing record that says when it grows or shrinks.
// Exhaustion is reported by the result (null or false), never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct table_sizing {
  float shrink_below;
  float shrink_by;
  float grow_above;
  float grow_by;
  bool size_is_bucket_count;
};

extern const table_sizing default_sizing;  // 0.0, 1.0, 0.8, 1.414, false

// A sizing is acceptable when 0 < grow_above < 1, grow_by > 1,
// 0 <= shrink_below < 1, shrink_below < shrink_by <= 1 and
// shrink_below < grow_above.  The table keeps a pointer to the caller's
// record, which must outlive it.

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

// The bucket of an item is hash_fn(item, bucket_count); the first item of
// a bucket lives in bucket_array itself, later ones in overflow links,
// newest first.  A hash at or beyond bucket_count, a null item given to
// table_add and a table whose counts lie to table_first abort the process.

// size is an expected number of items, or a bucket count when the sizing
// says so.  Null without hash_fn or equal_fn, with an unacceptable sizing,
// for a size no 32-bit bucket count can serve, or when memory ran out; no
// sizing means default_sizing.
chained_table *table_create(std::size_t size, const table_sizing *sizing, table_hash_fn hash_fn,
                            table_equal_fn equal_fn, table_release_fn release_fn);
void *table_find(const chained_table *table, const void *probe);
// The item when added; the stored equal item when present; null when out
// of memory.
void *table_add(chained_table *table, void *item);
// The removed item, which the caller gets back unreleased; null when none
// is equal to the probe.
void *table_remove(chained_table *table, const void *probe);
// Rebuilds the table with the bucket count table_create would choose for
// size.  False when memory ran out; the table then holds every item still.
bool table_resize(chained_table *table, std::size_t size);
// Releases every item (when release_fn is set) and frees the table.
void table_destroy(chained_table *table);

std::size_t table_bucket_count(const chained_table *table);
std::size_t table_buckets_in_use(const chained_table *table);
std::size_t table_entry_total(const chained_table *table);
std::size_t table_longest_chain(const chained_table *table);
bool table_counts_agree(const chained_table *table);
void table_print_stats(const chained_table *table, std::FILE *stream);
// Walking in bucket order: buckets first to last, in each the head item
// and then its overflow links.  table_next finds the given item by
// identity; null after the last item or for an item not stored.
void *table_first(const chained_table *table);
void *table_next(const chained_table *table, const void *item);
// Copies up to room items into array; returns how many it copied.
std::size_t table_collect(const chained_table *table, void **array, std::size_t room);
// Calls visitor until it returns false; returns how many calls returned true.
std::size_t table_visit(const chained_table *table, bool (*visitor)(void *item, void *context),
                        void *context);
// Releases every item and empties the table, keeping its bucket count and
// keeping its links for reuse.
void table_wipe(chained_table *table);
void sizing_fill_defaults(table_sizing *record);
// The bytes of text read as a number in base 31, reduced modulo n (0 for
// an n of 0).
std::size_t string_hash_31(const char *text, std::size_t n);

// The smallest prime of at least 11 that is not below candidate, or 0 when
// no such prime fits in the 32-bit bucket count.
std::size_t prime_not_below(std::size_t candidate);

// Owns a table for a scope.
struct table_deleter {
  void operator()(chained_table *table) const { table_destroy(table); }
};
using table_handle = std::unique_ptr<chained_table, table_deleter>;
