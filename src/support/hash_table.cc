#include "support/hash_table.h"

#include <cstdint>
#include <cstdlib>

// The thresholds are held as 32-bit floats and every computation uses the
// stored values widened to double: 0.8f is slightly above 0.8, so 12 / 0.8f
// truncates to 14, not 15.  The bucket counts a table goes through follow
// from that (11, 17, 23, 37, 53, ...).
const table_sizing default_sizing = {0.0f, 1.0f, 0.8f, 1.414f, false};

namespace {

// The largest prime a 32-bit bucket count can hold.
constexpr std::size_t largest_bucket_count = 4294967291u;

// Trial division of an odd candidate by 3, 5, 7, ..., carrying the square of
// the divisor along: (d + 2)^2 = d^2 + 4d + 4.
bool odd_number_is_prime(std::size_t candidate) {
  std::size_t divisor = 3;
  std::size_t square = divisor * divisor;
  while (square < candidate && candidate % divisor != 0) {
    square += 4 * divisor + 4;
    divisor += 2;
  }
  return candidate % divisor != 0;
}

bool sizing_is_acceptable(const table_sizing *sizing) {
  return 0.0f < sizing->grow_above && sizing->grow_above < 1.0f && sizing->grow_by > 1.0f &&
         0.0f <= sizing->shrink_below && sizing->shrink_below < 1.0f &&
         sizing->shrink_below < sizing->shrink_by && sizing->shrink_by <= 1.0f &&
         sizing->shrink_below < sizing->grow_above;
}

// A caller may change its sizing record after the table was made; a record
// gone bad is dropped for the defaults for the rest of the table's life.
void recheck_sizing(chained_table *table) {
  if (!sizing_is_acceptable(table->sizing)) table->sizing = &default_sizing;
}

// 0 when no bucket count can serve this size.
std::size_t bucket_count_for(std::size_t size, const table_sizing *sizing) {
  if (!sizing->size_is_bucket_count) {
    double wanted = static_cast<double>(size) / static_cast<double>(sizing->grow_above);
    if (!(wanted <= static_cast<double>(largest_bucket_count))) return 0;
    size = static_cast<std::size_t>(wanted);
  }
  return prime_not_below(size);
}

// Truncates a computed size toward zero; sizes no size_t can hold become
// SIZE_MAX, for which bucket_count_for finds no count.
std::size_t truncate_size(double size) {
  if (!(size < 18446744073709551616.0)) return SIZE_MAX;
  return static_cast<std::size_t>(size);
}

// The size to rebuild the table for when it grows or shrinks by `factor`
// (the sizing's grow_by or shrink_by).
std::size_t resized_size(const chained_table *table, float factor) {
  double size = static_cast<double>(table->bucket_count) * factor;
  if (!table->sizing->size_is_bucket_count) size *= table->sizing->grow_above;
  return truncate_size(size);
}

// Fills a table record with empty buckets for this size.  False, with
// nothing allocated, when the sizing is bad, the size too large or memory
// short.
bool make_empty_table(chained_table *table, std::size_t size, const table_sizing *sizing,
                      table_hash_fn hash_fn, table_equal_fn equal_fn, table_release_fn release_fn) {
  if (!sizing_is_acceptable(sizing)) return false;
  std::size_t count = bucket_count_for(size, sizing);
  if (count == 0) return false;
  auto *buckets = static_cast<chain_link *>(std::calloc(count, sizeof(chain_link)));
  if (buckets == nullptr) return false;
  table->bucket_array = buckets;
  table->bucket_end = buckets + count;
  table->bucket_count = static_cast<std::uint32_t>(count);
  table->buckets_in_use = 0;
  table->entry_total = 0;
  table->sizing = sizing;
  table->hash_fn = hash_fn;
  table->equal_fn = equal_fn;
  table->release_fn = release_fn;
  table->spare_links = nullptr;
  return true;
}

chain_link *locate_bucket(const chained_table *table, const void *item) {
  std::size_t index = table->hash_fn(item, table->bucket_count);
  // A hash function that ignores the count would make us write outside
  // the bucket array; that is a programming error, not an input error.
  if (index >= table->bucket_count) std::abort();
  return table->bucket_array + index;
}

chain_link *take_link(chained_table *table) {
  chain_link *link = table->spare_links;
  if (link == nullptr) return static_cast<chain_link *>(std::malloc(sizeof(chain_link)));
  table->spare_links = link->next;
  return link;
}

void keep_spare_link(chained_table *table, chain_link *link) {
  link->item = nullptr;
  link->next = table->spare_links;
  table->spare_links = link;
}

void free_chain(chain_link *link) {
  while (link != nullptr) {
    chain_link *following = link->next;
    std::free(link);
    link = following;
  }
}

// Lookup, insertion and removal share this search, which also tells them
// the bucket it located.  Removing the head promotes the first overflow
// item into the head so that the head stays in the array.
void *bucket_search(chained_table *table, const void *probe, chain_link **bucket_found,
                    bool remove) {
  chain_link *bucket = locate_bucket(table, probe);
  *bucket_found = bucket;
  if (bucket->item == nullptr) return nullptr;

  if (table->equal_fn(probe, bucket->item)) {
    void *found = bucket->item;
    if (remove) {
      chain_link *first = bucket->next;
      if (first != nullptr) {
        *bucket = *first;
        keep_spare_link(table, first);
      } else {
        bucket->item = nullptr;
      }
    }
    return found;
  }

  for (chain_link *before = bucket; before->next != nullptr; before = before->next) {
    chain_link *link = before->next;
    if (table->equal_fn(probe, link->item)) {
      void *found = link->item;
      if (remove) {
        before->next = link->next;
        keep_spare_link(table, link);
      }
      return found;
    }
  }
  return nullptr;
}

// Puts an item into its bucket: into an empty head, or after the head of an
// occupied bucket using `link` when the item brings one along, else a spare
// or new link.  An item that brought a link it no longer needs leaves it on
// the spare list.  False only when a link was needed and none could be had;
// nothing changed then.
bool place_in_bucket(chained_table *table, chain_link *bucket, void *item, chain_link *link) {
  if (bucket->item == nullptr) {
    bucket->item = item;
    table->buckets_in_use++;
    if (link != nullptr) keep_spare_link(table, link);
    return true;
  }
  if (link == nullptr) {
    link = take_link(table);
    if (link == nullptr) return false;
  }
  link->item = item;
  link->next = bucket->next;
  bucket->next = link;
  return true;
}

bool place_item(chained_table *table, void *item, chain_link *link) {
  return place_in_bucket(table, locate_bucket(table, item), item, link);
}

// Moves every item of `from` into `to`, in bucket order.  Moving a head may
// need a link and so fail; it fails before the bucket it came from changed,
// so each bucket of `from` is then either emptied or intact.
bool move_items(chained_table *to, chained_table *from) {
  for (chain_link *bucket = from->bucket_array; bucket < from->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    if (!place_item(to, bucket->item, nullptr)) return false;
    chain_link *link = bucket->next;
    bucket->item = nullptr;
    bucket->next = nullptr;
    from->buckets_in_use--;
    while (link != nullptr) {
      chain_link *following = link->next;
      place_item(to, link->item, link);
      link = following;
    }
  }
  return true;
}

// Undoes a move_items that failed part way, without allocating: overflow
// items go back first, each with its own link (leaving it spare when its old
// bucket is empty), then the heads, which take spare links.  The table ends
// with its old buckets in use and needs no more links than it had before the
// move began, all of which now exist, so no head ever finds the spare list
// empty.
void move_items_back(chained_table *table, chained_table *moved) {
  table->spare_links = moved->spare_links;
  moved->spare_links = nullptr;
  for (chain_link *bucket = moved->bucket_array; bucket < moved->bucket_end; ++bucket) {
    chain_link *link = bucket->next;
    bucket->next = nullptr;
    while (link != nullptr) {
      chain_link *following = link->next;
      place_item(table, link->item, link);
      link = following;
    }
  }
  for (chain_link *bucket = moved->bucket_array; bucket < moved->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    if (!place_item(table, bucket->item, nullptr)) std::abort();
    bucket->item = nullptr;
  }
}

// Calls fn(item) on every item in bucket order until it returns false.
template <typename Fn>
void for_each_item(const chained_table *table, Fn fn) {
  for (const chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    for (const chain_link *link = bucket; link != nullptr; link = link->next)
      if (!fn(link->item)) return;
  }
}

}  // namespace

std::size_t prime_not_below(std::size_t candidate) {
  if (candidate > largest_bucket_count) return 0;
  if (candidate < 10) candidate = 10;
  candidate |= 1;
  while (!odd_number_is_prime(candidate)) candidate += 2;
  return candidate;
}

chained_table *table_create(std::size_t size, const table_sizing *sizing, table_hash_fn hash_fn,
                            table_equal_fn equal_fn, table_release_fn release_fn) {
  if (hash_fn == nullptr || equal_fn == nullptr) return nullptr;
  auto *table = static_cast<chained_table *>(std::malloc(sizeof(chained_table)));
  if (table == nullptr) return nullptr;
  if (sizing == nullptr) sizing = &default_sizing;
  if (!make_empty_table(table, size, sizing, hash_fn, equal_fn, release_fn)) {
    std::free(table);
    return nullptr;
  }
  return table;
}

void *table_find(const chained_table *table, const void *probe) {
  chain_link *bucket;
  // A search without removal changes nothing.
  return bucket_search(const_cast<chained_table *>(table), probe, &bucket, false);
}

void *table_add(chained_table *table, void *item) {
  if (item == nullptr) std::abort();
  chain_link *bucket;
  if (void *stored = bucket_search(table, item, &bucket, false)) return stored;
  // The count cannot go past its 32 bits; refuse as if memory ran out.
  if (table->entry_total == UINT32_MAX) return nullptr;

  const bool bucket_was_empty = bucket->item == nullptr;
  if (!place_in_bucket(table, bucket, item, nullptr)) return nullptr;
  table->entry_total++;
  // Only a bucket newly in use can take the table over its threshold.
  if (!bucket_was_empty) return item;

  auto over_threshold = [table] {
    return table->buckets_in_use >
           static_cast<double>(table->bucket_count) * table->sizing->grow_above;
  };
  if (over_threshold()) {
    recheck_sizing(table);
    if (over_threshold() && !table_resize(table, resized_size(table, table->sizing->grow_by)))
      return nullptr;
  }
  return item;
}

void *table_remove(chained_table *table, const void *probe) {
  chain_link *bucket;
  void *item = bucket_search(table, probe, &bucket, true);
  if (item == nullptr) return nullptr;
  table->entry_total--;

  if (bucket->item == nullptr) {
    table->buckets_in_use--;
    auto under_threshold = [table] {
      return static_cast<double>(table->bucket_count) * table->sizing->shrink_below >
             table->buckets_in_use;
    };
    if (under_threshold()) {
      recheck_sizing(table);
      // A table that cannot shrink for want of memory still works.
      if (under_threshold()) table_resize(table, resized_size(table, table->sizing->shrink_by));
    }
  }
  return item;
}

bool table_resize(chained_table *table, std::size_t size) {
  chained_table fresh;
  if (!make_empty_table(&fresh, size, table->sizing, table->hash_fn, table->equal_fn,
                        table->release_fn))
    return false;
  fresh.spare_links = table->spare_links;
  table->spare_links = nullptr;

  if (!move_items(&fresh, table)) {
    move_items_back(table, &fresh);
    std::free(fresh.bucket_array);
    return false;
  }

  std::free(table->bucket_array);
  table->bucket_array = fresh.bucket_array;
  table->bucket_end = fresh.bucket_end;
  table->bucket_count = fresh.bucket_count;
  table->buckets_in_use = fresh.buckets_in_use;
  table->spare_links = fresh.spare_links;
  return true;
}

void table_destroy(chained_table *table) {
  if (table == nullptr) return;
  if (table->release_fn != nullptr && table->entry_total != 0)
    for_each_item(table, [table](void *item) {
      table->release_fn(item);
      return true;
    });
  for (chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket)
    free_chain(bucket->next);
  free_chain(table->spare_links);
  std::free(table->bucket_array);
  std::free(table);
}

std::size_t table_bucket_count(const chained_table *table) {
  return table->bucket_count;
}

std::size_t table_buckets_in_use(const chained_table *table) {
  return table->buckets_in_use;
}

std::size_t table_entry_total(const chained_table *table) {
  return table->entry_total;
}

std::size_t table_longest_chain(const chained_table *table) {
  std::size_t longest = 0;
  for (const chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    std::size_t length = 0;
    for (const chain_link *link = bucket; link != nullptr; link = link->next) ++length;
    if (length > longest) longest = length;
  }
  return longest;
}

bool table_counts_agree(const chained_table *table) {
  std::size_t in_use = 0;
  std::size_t total = 0;
  for (const chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    ++in_use;
    for (const chain_link *link = bucket; link != nullptr; link = link->next) ++total;
  }
  return in_use == table->buckets_in_use && total == table->entry_total;
}

void table_print_stats(const chained_table *table, std::FILE *stream) {
  std::fprintf(stream, "# entries:         %u\n", static_cast<unsigned>(table->entry_total));
  std::fprintf(stream, "# buckets:         %u\n", static_cast<unsigned>(table->bucket_count));
  std::fprintf(stream, "# buckets used:    %u (%.2f%%)\n",
               static_cast<unsigned>(table->buckets_in_use),
               100.0 * table->buckets_in_use / table->bucket_count);
  // No chain is longer than entry_total, a 32-bit count.
  std::fprintf(stream, "max bucket length: %u\n",
               static_cast<unsigned>(table_longest_chain(table)));
}

void *table_first(const chained_table *table) {
  if (table->entry_total == 0) return nullptr;
  for (const chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket)
    if (bucket->item != nullptr) return bucket->item;
  // The count says there are items, the buckets say there are none.
  std::abort();
}

void *table_next(const chained_table *table, const void *item) {
  const chain_link *bucket = locate_bucket(table, item);
  const chain_link *link = bucket;
  while (link != nullptr && link->item != item) link = link->next;
  if (link == nullptr || link->item == nullptr) return nullptr;
  if (link->next != nullptr) return link->next->item;
  for (++bucket; bucket < table->bucket_end; ++bucket)
    if (bucket->item != nullptr) return bucket->item;
  return nullptr;
}

std::size_t table_collect(const chained_table *table, void **array, std::size_t room) {
  std::size_t copied = 0;
  if (room == 0) return 0;
  for_each_item(table, [&](void *item) {
    array[copied++] = item;
    return copied < room;
  });
  return copied;
}

std::size_t table_visit(const chained_table *table, bool (*visitor)(void *item, void *context),
                        void *context) {
  std::size_t accepted = 0;
  for_each_item(table, [&](void *item) {
    if (!visitor(item, context)) return false;
    ++accepted;
    return true;
  });
  return accepted;
}

void table_wipe(chained_table *table) {
  for (chain_link *bucket = table->bucket_array; bucket < table->bucket_end; ++bucket) {
    if (bucket->item == nullptr) continue;
    if (table->release_fn != nullptr) table->release_fn(bucket->item);
    chain_link *link = bucket->next;
    while (link != nullptr) {
      chain_link *following = link->next;
      if (table->release_fn != nullptr) table->release_fn(link->item);
      keep_spare_link(table, link);
      link = following;
    }
    bucket->item = nullptr;
    bucket->next = nullptr;
  }
  table->buckets_in_use = 0;
  table->entry_total = 0;
}

void sizing_fill_defaults(table_sizing *record) {
  *record = default_sizing;
}

std::size_t string_hash_31(const char *text, std::size_t n) {
  if (n == 0) return 0;
  std::size_t value = 0;
  // value < n, so value * 31 + 255 fits in size_t unless n is huge; only
  // then is the slower wide arithmetic needed.
  if (n <= (SIZE_MAX - 255) / 31) {
    for (; *text != '\0'; ++text) value = (value * 31 + static_cast<unsigned char>(*text)) % n;
  } else {
    for (; *text != '\0'; ++text)
      value = static_cast<std::size_t>(
          (static_cast<unsigned __int128>(value) * 31 + static_cast<unsigned char>(*text)) % n);
  }
  return value;
}
