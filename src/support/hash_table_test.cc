/*
 * Tests the chained hash table both through its calls and by reading its fields, so chain order,
 * link reuse and the bucket array are checked as well as results. Test keys carry a value to
 * compare, a bucket to steer to and a release counter, and the hash passed to table_create picks
 * which of them places an item. The table stores bare pointers, so tests declare keys before the
 * table that holds them and let the table go first. Small hand-traced cases come first, then
 * aborts and failing allocations, and last a long random run against a standard set;
 * table_counts_agree checks the bookkeeping after many of the changes.
 */
#include "support/hash_table.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/allocation_faults.h"
#include "tests/case_names.h"

namespace {

// Items of the tests: `value` is the key; `bucket` is what the steering hash
// returns, so a test decides where each item lands.
struct key {
  unsigned value = 0;
  unsigned bucket = 0;
  // Raised by count_release, so a test can tell an item released once from one released twice or
  // not at all.
  int released = 0;
};

// Values below the bucket count each get a bucket of their own, which lets tests set
// buckets_in_use exactly by adding consecutive values.
std::size_t hash_by_value(const void *item, std::size_t n) {
  return static_cast<const key *>(item)->value % n;
}

// The smallest bucket count is 11, so a bucket number below 11 comes through the modulo unchanged
// and an item keeps its place across every resize.
std::size_t hash_by_bucket(const void *item, std::size_t n) {
  return static_cast<const key *>(item)->bucket % n;
}

// Ignores bucket and released, so two separate objects with one value are equal. Under
// hash_by_bucket a probe must also carry the stored key's bucket, or the search looks in the wrong
// chain.
bool same_value(const void *probe, const void *stored) {
  return static_cast<const key *>(probe)->value == static_cast<const key *>(stored)->value;
}

void count_release(void *item) {
  ++static_cast<key *>(item)->released;
}

// Keys with values 0, 1, 2, ... whose addresses stay put.
std::deque<key> keys_counting_up(unsigned count) {
  // Appending to a deque leaves existing elements where they are, unlike a vector that
  // reallocates. The tables keep pointers to these elements, so that matters as soon as one has
  // been added.
  std::deque<key> keys;
  for (unsigned i = 0; i < count; ++i) keys.push_back({i, i, 0});
  return keys;
}

// Each step hands the current item back to table_next, which looks it up again by its hash. The
// keys must therefore keep their hashed fields unchanged during the walk.
std::vector<const key *> items_in_bucket_order(const chained_table *table) {
  std::vector<const key *> items;
  for (void *item = table_first(table); item != nullptr; item = table_next(table, item))
    items.push_back(static_cast<const key *>(item));
  return items;
}

// Also expects each spare link to hold no item, so a link that still points at a removed or
// released key fails the test that counts it.
std::size_t spare_link_count(const chained_table *table) {
  std::size_t count = 0;
  for (const chain_link *link = table->spare_links; link != nullptr; link = link->next) {
    EXPECT_EQ(link->item, nullptr);
    ++count;
  }
  return count;
}

// The arguments follow the field order of table_sizing: shrink_below, shrink_by, grow_above,
// grow_by, then whether a size means buckets instead of items.
table_sizing sizing_of(float shrink_below, float shrink_by, float grow_above, float grow_by,
                       bool size_is_bucket_count) {
  return {shrink_below, shrink_by, grow_above, grow_by, size_is_bucket_count};
}

// ---------------------------------------------------------------- sizing

TEST(HashTableSizing, DefaultsAreTheStoredFloats) {
  EXPECT_EQ(default_sizing.shrink_below, 0.0f);
  EXPECT_EQ(default_sizing.shrink_by, 1.0f);
  EXPECT_EQ(default_sizing.grow_above, 0.8f);
  EXPECT_EQ(default_sizing.grow_by, 1.414f);
  EXPECT_FALSE(default_sizing.size_is_bucket_count);
  // The rounding that the growth sequence depends on.
  EXPECT_GT(static_cast<double>(default_sizing.grow_above), 0.8);

  // Each starting value differs from its default, so a field that sizing_fill_defaults left alone
  // would show up below.
  table_sizing record = sizing_of(0.5f, 0.5f, 0.5f, 9.0f, true);
  sizing_fill_defaults(&record);
  EXPECT_EQ(record.shrink_below, default_sizing.shrink_below);
  EXPECT_EQ(record.shrink_by, default_sizing.shrink_by);
  EXPECT_EQ(record.grow_above, default_sizing.grow_above);
  EXPECT_EQ(record.grow_by, default_sizing.grow_by);
  EXPECT_EQ(record.size_is_bucket_count, default_sizing.size_is_bucket_count);
}

// Results below 11 are lifted to 11, and the search must step over odd composites: from 24 it
// passes 25, which is 5 × 5, and 27, which is 3 × 9, before it reaches 29. At the upper end the
// answer is 0 instead of a number that wrapped around.
TEST(HashTableSizing, PrimeNotBelow) {
  struct {
    std::size_t candidate, prime;
  } const cases[] = {
      {0, 11},
      {9, 11},
      {10, 11},
      {11, 11},
      {12, 13},
      {14, 17},
      {24, 29},
      // Squares of primes: the divisor whose square equals the candidate
      // must still be tried.
      {25, 29},
      {49, 53},
      {121, 127},
      {169, 173},
      {2147483647, 2147483647},
      {4293001441, 4293001469},  // 65521 squared
      {4294967271, 4294967279},
      {4294967291, 4294967291},  // the largest 32-bit prime
      {4294967292, 0},           // no 32-bit prime left
      {SIZE_MAX, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(prime_not_below(c.candidate), c.prime) << c.candidate;
}

// With an item-count sizing the size is divided by grow_above, truncated, made odd and raised to a
// prime; with by_buckets it goes to the prime search undivided. That is why 12 gives 17 buckets in
// one row and 13 in another.
TEST(HashTableSizing, BucketCountChosenAtCreation) {
  const table_sizing by_buckets = sizing_of(0.0f, 1.0f, 0.8f, 1.414f, true);
  struct {
    std::size_t size;
    const table_sizing *sizing;
    std::size_t buckets;
  } const cases[] = {
      {0, nullptr, 11},      {0, &default_sizing, 11},
      {8, nullptr, 11},     // 8 / 0.8f is just under 10
      {9, nullptr, 11},     // 11.25
      {12, nullptr, 17},    // 14.9999998 truncates to 14, made odd: 15
      {14, nullptr, 17},    // 17.4999997
      {100, nullptr, 127},  // 124.9999981, 125, 127
      {0, &by_buckets, 11},  {12, &by_buckets, 13},
      {13, &by_buckets, 13},
  };
  for (const auto &c : cases) {
    // The handle destroys the table at the end of each pass, also when a fatal assertion leaves
    // the test early.
    table_handle table(table_create(c.size, c.sizing, hash_by_value, same_value, nullptr));
    ASSERT_NE(table, nullptr) << c.size;
    EXPECT_EQ(table_bucket_count(table.get()), c.buckets) << c.size;
    EXPECT_EQ(table->bucket_end, table->bucket_array + c.buckets);
    EXPECT_EQ(table_buckets_in_use(table.get()), 0u);
    EXPECT_EQ(table_entry_total(table.get()), 0u);
    EXPECT_EQ(table->spare_links, nullptr);
    // The table holds the address of the caller's record and not a copy, so later edits to the
    // record reach it; a null sizing is replaced by the address of default_sizing.
    EXPECT_EQ(table->sizing, c.sizing != nullptr ? c.sizing : &default_sizing);
    for (const chain_link *b = table->bucket_array; b < table->bucket_end; ++b) {
      EXPECT_EQ(b->item, nullptr);
      EXPECT_EQ(b->next, nullptr);
    }
  }
}

// 4294967292 is one above the largest 32-bit prime. The other sizes go further: 100 / 1e-30f is
// about 1e32, beyond 64 bits too, so the range has to be checked while the quotient is still
// floating point, because converting such a value to an integer is undefined.
TEST(HashTableSizing, SizesNoBucketCountCanServeAreRefused) {
  const table_sizing by_buckets = sizing_of(0.0f, 1.0f, 0.8f, 1.414f, true);
  const table_sizing tiny_threshold = sizing_of(0.0f, 1.0f, 1e-30f, 1.414f, false);
  EXPECT_EQ(table_create(SIZE_MAX, nullptr, hash_by_value, same_value, nullptr), nullptr);
  EXPECT_EQ(table_create(4294967292u, &by_buckets, hash_by_value, same_value, nullptr), nullptr);
  EXPECT_EQ(table_create(SIZE_MAX, &by_buckets, hash_by_value, same_value, nullptr), nullptr);
  EXPECT_EQ(table_create(100, &tiny_threshold, hash_by_value, same_value, nullptr), nullptr);
}

TEST(HashTableSizing, UnacceptableSizingsAndMissingFunctionsAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The rows with equal values pin down which bounds are strict: grow_above may not reach 1,
  // grow_by may not be 1, and shrink_below may not equal shrink_by or grow_above. NaN makes every
  // ordered comparison false, so it is refused only where a check asks for the good range to hold
  // instead of looking for a bad one.
  struct {
    const char *what;
    table_sizing sizing;
  } const refused[] = {
      {"grow_above 1", sizing_of(0.0f, 1.0f, 1.0f, 1.414f, false)},
      {"grow_above 0", sizing_of(0.0f, 1.0f, 0.0f, 1.414f, false)},
      {"grow_above negative", sizing_of(0.0f, 1.0f, -0.5f, 1.414f, false)},
      {"grow_above NaN", sizing_of(0.0f, 1.0f, nan, 1.414f, false)},
      {"grow_by 1", sizing_of(0.0f, 1.0f, 0.8f, 1.0f, false)},
      {"grow_by below 1", sizing_of(0.0f, 1.0f, 0.8f, 0.5f, false)},
      {"grow_by NaN", sizing_of(0.0f, 1.0f, 0.8f, nan, false)},
      {"shrink_by above 1", sizing_of(0.0f, 1.01f, 0.8f, 1.414f, false)},
      {"shrink_by not above shrink_below", sizing_of(0.3f, 0.3f, 0.8f, 1.414f, false)},
      {"shrink_below negative", sizing_of(-0.1f, 1.0f, 0.8f, 1.414f, false)},
      {"shrink_below 1", sizing_of(1.0f, 1.0f, 0.8f, 1.414f, false)},
      {"shrink_below equal to grow_above", sizing_of(0.5f, 1.0f, 0.5f, 1.414f, false)},
      {"shrink_below above grow_above", sizing_of(0.6f, 1.0f, 0.5f, 1.414f, false)},
      {"shrink_below NaN", sizing_of(nan, 1.0f, 0.8f, 1.414f, false)},
  };
  for (const auto &c : refused)
    EXPECT_EQ(table_create(0, &c.sizing, hash_by_value, same_value, nullptr), nullptr) << c.what;

  // A shrink_below of 0 and a shrink_by of 1 sit exactly on their allowed bounds. An infinite
  // grow_by passes because the rule asks only for more than 1; a table created for size 0 does not
  // have to multiply by it yet.
  struct {
    const char *what;
    table_sizing sizing;
  } const accepted[] = {
      {"defaults", default_sizing},
      {"shrinking", sizing_of(0.3f, 0.5f, 0.8f, 2.0f, false)},
      {"near the limits", sizing_of(0.0f, 1.0f, 0.999f, 1.0001f, true)},
      {"growth without bound", sizing_of(0.0f, 1.0f, 0.5f, inf, false)},
  };
  for (const auto &c : accepted) {
    table_handle table(table_create(0, &c.sizing, hash_by_value, same_value, nullptr));
    EXPECT_NE(table, nullptr) << c.what;
  }

  // The hash and equality functions are required, while a null release_fn is accepted, as the
  // successful creations above show.
  EXPECT_EQ(table_create(0, nullptr, nullptr, same_value, nullptr), nullptr);
  EXPECT_EQ(table_create(0, nullptr, hash_by_value, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------- growth

TEST(HashTableGrowth, DefaultSizingGrowsThroughThePrimeSequence) {
  // Values 0, 1, 2, ... hashed by value modulo the count land in a new
  // bucket each, so buckets_in_use is the number of items.
  std::deque<key> keys = keys_counting_up(400);
  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  ASSERT_NE(table, nullptr);

  // One entry per change of the bucket count: how many items were stored once the add that caused
  // it returned, and the new count. The defaulted comparison lets whole vectors be compared.
  struct growth {
    std::size_t after_items, buckets;
    bool operator==(const growth &) const = default;
  };
  std::vector<growth> seen;
  std::size_t buckets = table_bucket_count(table.get());
  // The loop ends on the bucket count and not on a number of items, so the bound on i stops it
  // from running past the keys if the table ceased to grow.
  for (std::size_t i = 0; table_bucket_count(table.get()) < 211; ++i) {
    ASSERT_LT(i, keys.size());
    ASSERT_EQ(table_add(table.get(), &keys[i]), &keys[i]);
    if (table_bucket_count(table.get()) != buckets) {
      buckets = table_bucket_count(table.get());
      seen.push_back({i + 1, buckets});
    }
    ASSERT_EQ(table_buckets_in_use(table.get()), i + 1);
    ASSERT_TRUE(table_counts_agree(table.get()));
  }
  // A table grows when more than count × 0.8f buckets are in use.
  const std::vector<growth> expected = {{9, 17},  {14, 23},  {19, 37},  {30, 53},
                                        {43, 73}, {59, 103}, {83, 149}, {120, 211}};
  // 11 × 0.8 is 8.8, so the ninth bucket in use triggers the first growth, inside the same
  // table_add. The new counts fit a growth reckoned in items: 17 × 1.414 × 0.8 is about 19.2,
  // truncated to 19 items, and 19 / 0.8 is 23.75, hence 23 buckets. Multiplying 17 by 1.414 alone
  // would give 24 and lead to 29.
  EXPECT_EQ(seen, expected);
  for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(table_find(table.get(), &keys[i]), &keys[i]);
  EXPECT_EQ(table_longest_chain(table.get()), 1u);
  // Items alone in their buckets never needed a link.
  EXPECT_EQ(table->spare_links, nullptr);
}

TEST(HashTableGrowth, BucketCountSizingGrowsByTheFactorAlone) {
  const table_sizing doubling = sizing_of(0.0f, 1.0f, 0.8f, 2.0f, true);
  std::deque<key> keys = keys_counting_up(20);
  table_handle table(table_create(11, &doubling, hash_by_value, same_value, nullptr));
  ASSERT_NE(table, nullptr);
  // Eight buckets in use do not exceed 8.8, so the count stays at 11 until the ninth key below.
  for (unsigned i = 0; i < 8; ++i) table_add(table.get(), &keys[i]);
  EXPECT_EQ(table_bucket_count(table.get()), 11u);
  table_add(table.get(), &keys[8]);
  EXPECT_EQ(table_bucket_count(table.get()), 23u);  // 22 made odd is 23, a prime
}

// The growth test compares buckets in use with the threshold, not items. All 50 keys share bucket
// 4, so one bucket is in use against a limit of 8.8, and a poor hash yields a long chain instead
// of a larger table.
TEST(HashTableGrowth, OverflowItemsNeverTriggerGrowth) {
  std::deque<key> keys = keys_counting_up(50);
  for (key &k : keys) k.bucket = 4;
  table_handle table(table_create(0, nullptr, hash_by_bucket, same_value, nullptr));
  for (key &k : keys) ASSERT_EQ(table_add(table.get(), &k), &k);
  EXPECT_EQ(table_bucket_count(table.get()), 11u);
  EXPECT_EQ(table_buckets_in_use(table.get()), 1u);
  EXPECT_EQ(table_entry_total(table.get()), 50u);
  EXPECT_EQ(table_longest_chain(table.get()), 50u);
}

TEST(HashTableGrowth, SizingSpoiledAfterCreationFallsBackToDefaults) {
  table_sizing sizing = default_sizing;
  std::deque<key> keys = keys_counting_up(20);
  table_handle table(table_create(0, &sizing, hash_by_value, same_value, nullptr));
  ASSERT_NE(table, nullptr);
  for (unsigned i = 0; i < 8; ++i) table_add(table.get(), &keys[i]);
  // 8 of 11 in use; a threshold of 0.5 says "grow" but the record is bad.
  sizing.grow_above = 0.5f;
  // A grow_by of 0.5 is not above 1, which makes the whole record unacceptable, including its
  // otherwise valid grow_above.
  sizing.grow_by = 0.5f;
  // Editing the record does not by itself change the table's pointer; the record is judged again
  // during the add below, which brings a ninth bucket into use.
  EXPECT_EQ(table->sizing, &sizing);
  ASSERT_EQ(table_add(table.get(), &keys[8]), &keys[8]);
  EXPECT_EQ(table->sizing, &default_sizing);
  EXPECT_EQ(table_bucket_count(table.get()), 17u);  // grown by the defaults
}

// With shrink_below at 0 no number of buckets in use can fall under the threshold, not even none
// at all.
TEST(HashTableGrowth, DefaultSizingNeverShrinks) {
  std::deque<key> keys = keys_counting_up(300);
  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  for (key &k : keys) table_add(table.get(), &k);
  std::size_t grown = table_bucket_count(table.get());
  // The 300 values occupy 300 different buckets and at most about 0.8 of the buckets may be in
  // use, so the count has to lie above 300.
  EXPECT_GT(grown, 300u);
  for (key &k : keys) ASSERT_EQ(table_remove(table.get(), &k), &k);
  EXPECT_EQ(table_bucket_count(table.get()), grown);
  EXPECT_EQ(table_entry_total(table.get()), 0u);
  EXPECT_EQ(table_buckets_in_use(table.get()), 0u);
}

TEST(HashTableGrowth, ShrinkingSizingShrinksWhenBucketsEmpty) {
  const table_sizing shrinking = sizing_of(0.3f, 0.5f, 0.8f, 2.0f, true);
  std::deque<key> keys = keys_counting_up(20);
  table_handle table(table_create(53, &shrinking, hash_by_value, same_value, nullptr));
  ASSERT_EQ(table_bucket_count(table.get()), 53u);
  // The first adds leave far fewer than 15.9 buckets in use, yet the count is still 53 afterwards:
  // a sparse table shrinks on removal, not on adding. Twenty buckets are also well under the
  // growth limit of 42.4.
  for (key &k : keys) table_add(table.get(), &k);
  // 53 × 0.3f is 15.9: the table shrinks when the 15th bucket is the
  // last in use, to 26.5 → 26 → 27 → 29 buckets.
  for (unsigned i = 0; i < 4; ++i) table_remove(table.get(), &keys[i]);
  EXPECT_EQ(table_bucket_count(table.get()), 53u);
  // This fifth removal takes the buckets in use from 16, still above 15.9, to 15. In the new table
  // 15 of 29 lies between the limits 8.7 and 23.2, so it neither shrinks again nor grows back.
  table_remove(table.get(), &keys[4]);
  EXPECT_EQ(table_bucket_count(table.get()), 29u);
  EXPECT_TRUE(table_counts_agree(table.get()));
  for (unsigned i = 5; i < 20; ++i) EXPECT_EQ(table_find(table.get(), &keys[i]), &keys[i]);
}

// An explicit resize follows the requested size and not the load: 40 items go into 11 buckets
// although that puts every bucket in use. Size 1000 gives 1249 because 1000 / 0.8f falls just
// short of 1250, and 1249 is already prime.
TEST(HashTableGrowth, ResizeKeepsItemsAndGivesTheCreationCount) {
  std::deque<key> keys = keys_counting_up(40);
  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  for (key &k : keys) table_add(table.get(), &k);
  struct {
    std::size_t size, buckets;
  } const cases[] = {{100, 127}, {0, 11}, {12, 17}, {1000, 1249}};
  for (const auto &c : cases) {
    ASSERT_TRUE(table_resize(table.get(), c.size));
    EXPECT_EQ(table_bucket_count(table.get()), c.buckets);
    EXPECT_EQ(table->bucket_end, table->bucket_array + c.buckets);
    EXPECT_EQ(table_entry_total(table.get()), 40u);
    EXPECT_TRUE(table_counts_agree(table.get()));
    for (key &k : keys) EXPECT_EQ(table_find(table.get(), &k), &k);
  }
  // An impossible size is refused with the table still in its former state, so the count from the
  // last row remains.
  EXPECT_FALSE(table_resize(table.get(), SIZE_MAX));
  EXPECT_EQ(table_bucket_count(table.get()), 1249u);
}

// ------------------------------------------------ buckets and their chains

// Items a, b, c share bucket 3 and d has bucket 1: added in that order.
class HashTableChains : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test calls SetUp again for every case. The new table is built first, then reset destroys
    // the old one, which releases the keys it still holds; only after that are the counters
    // cleared and the keys added again.
    table_.reset(table_create(0, nullptr, hash_by_bucket, same_value, count_release));
    ASSERT_NE(table_, nullptr);
    for (key *k : {&a_, &b_, &c_, &d_}) {
      k->released = 0;  // a table set up before was destroyed
      ASSERT_EQ(table_add(table_.get(), k), k);
    }
  }
  chained_table *table() { return table_.get(); }
  // Reads bucket_array afresh on each call. A reference or head address kept from before a resize
  // would point into the array that the resize replaced, so tests keep only the addresses of
  // overflow links.
  chain_link &bucket(unsigned i) { return table_->bucket_array[i]; }

  key a_{1, 3}, b_{2, 3}, c_{3, 3}, d_{4, 1};
  key e_{5, 3}, f_{6, 3};  // for the tests to add; they outlive table_
  // Members are destroyed in reverse order, so the table goes first and count_release still finds
  // living keys.
  table_handle table_;
};

// Key a fills the head of bucket 3, b gets a link behind it, and c is put directly behind the
// head, ahead of b. The longest chain counts the head too, which makes it 3, while only buckets 1
// and 3 are in use.
TEST_F(HashTableChains, FirstItemInTheHeadLaterOnesNewestFirst) {
  EXPECT_EQ(bucket(3).item, &a_);
  ASSERT_NE(bucket(3).next, nullptr);
  EXPECT_EQ(bucket(3).next->item, &c_);
  ASSERT_NE(bucket(3).next->next, nullptr);
  EXPECT_EQ(bucket(3).next->next->item, &b_);
  EXPECT_EQ(bucket(3).next->next->next, nullptr);
  EXPECT_EQ(bucket(1).item, &d_);
  EXPECT_EQ(bucket(1).next, nullptr);
  EXPECT_EQ(table_buckets_in_use(table()), 2u);
  EXPECT_EQ(table_entry_total(table()), 4u);
  EXPECT_EQ(table_longest_chain(table()), 3u);
  EXPECT_TRUE(table_counts_agree(table()));
}

TEST_F(HashTableChains, WalksInBucketOrder) {
  const std::vector<const key *> order = {&d_, &a_, &c_, &b_};
  EXPECT_EQ(items_in_bucket_order(table()), order);

  void *collected[6] = {};
  // With room for six the four items are copied and the remaining slots are left untouched, as the
  // null in the fifth shows.
  EXPECT_EQ(table_collect(table(), collected, 6), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(collected[i], order[i]);
  EXPECT_EQ(collected[4], nullptr);
  void *two[2] = {};
  EXPECT_EQ(table_collect(table(), two, 2), 2u);
  EXPECT_EQ(two[0], &d_);
  EXPECT_EQ(two[1], &a_);
  EXPECT_EQ(table_collect(table(), nullptr, 0), 0u);

  struct visit_log {
    std::vector<const key *> seen;
    std::size_t accept;
  };
  auto visitor = [](void *item, void *context) {
    auto *log = static_cast<visit_log *>(context);
    log->seen.push_back(static_cast<const key *>(item));
    // The item is logged before the decision, so the call that returns false is seen but not
    // counted: with accept at 2 the visitor runs three times and table_visit returns 2.
    return log->seen.size() <= log->accept;
  };
  visit_log all{{}, 10};
  EXPECT_EQ(table_visit(table(), visitor, &all), 4u);
  EXPECT_EQ(all.seen, order);
  visit_log stop_at_third{{}, 2};
  EXPECT_EQ(table_visit(table(), visitor, &stop_at_third), 2u);
  EXPECT_EQ(stop_at_third.seen.size(), 3u);
}

// table_find goes by equal_fn and table_next by address, so a twin finds d but cannot stand in for
// it in a walk. After d, alone in bucket 1, the walk passes the empty bucket 2 and reaches a.
TEST_F(HashTableChains, NextFindsItemsByIdentity) {
  key twin_of_d{4, 1};
  EXPECT_EQ(table_find(table(), &twin_of_d), &d_);
  EXPECT_EQ(table_next(table(), &twin_of_d), nullptr);  // equal, but not stored
  key stranger{99, 3};
  EXPECT_EQ(table_next(table(), &stranger), nullptr);
  EXPECT_EQ(table_next(table(), &b_), nullptr);  // the last item
  EXPECT_EQ(table_next(table(), &d_), &a_);
}

// The twins cover both places where an equal item can be: c sits in an overflow link and d in a
// bucket head. The caller recognises a duplicate by the result differing from the pointer it
// passed.
TEST_F(HashTableChains, AddingAnEqualItemReturnsTheStoredOne) {
  key twin_of_c{3, 3};
  key twin_of_d{4, 1};
  EXPECT_EQ(table_add(table(), &twin_of_c), &c_);
  EXPECT_EQ(table_add(table(), &twin_of_d), &d_);
  EXPECT_EQ(table_entry_total(table()), 4u);
  EXPECT_EQ(table_buckets_in_use(table()), 2u);
  EXPECT_EQ(table_->spare_links, nullptr);
  EXPECT_EQ(items_in_bucket_order(table()), (std::vector<const key *>{&d_, &a_, &c_, &b_}));
}

// One probe runs to the end of a filled chain without a match, the other meets an empty head;
// neither may alter counts, order or spare links.
TEST_F(HashTableChains, RemovingAMissingProbeChangesNothing) {
  key absent_in_used_bucket{7, 3};
  key absent_in_empty_bucket{8, 5};
  EXPECT_EQ(table_remove(table(), &absent_in_used_bucket), nullptr);
  EXPECT_EQ(table_remove(table(), &absent_in_empty_bucket), nullptr);
  EXPECT_EQ(table_find(table(), &absent_in_used_bucket), nullptr);
  EXPECT_EQ(table_entry_total(table()), 4u);
  EXPECT_EQ(table_buckets_in_use(table()), 2u);
  EXPECT_EQ(table_->spare_links, nullptr);
  EXPECT_EQ(items_in_bucket_order(table()), (std::vector<const key *>{&d_, &a_, &c_, &b_}));
}

TEST_F(HashTableChains, RemovalUnlinksPromotesAndKeepsSpareLinks) {
  // A head lies inside the bucket array and cannot be unlinked, so removing a copies c into the
  // head and frees the link c had. Removing d empties its bucket, which lowers buckets_in_use and
  // frees no link.
  struct {
    const char *what;
    key *removed;
    std::vector<const key *> left;  // in bucket order
    std::size_t in_use, spares;
  } const cases[] = {
      // The newest overflow item moves into the head; its link is kept.
      {"head", &a_, {&d_, &c_, &b_}, 2, 1},
      {"middle of a chain", &c_, {&d_, &a_, &b_}, 2, 1},
      {"end of a chain", &b_, {&d_, &a_, &c_}, 2, 1},
      {"a bucket's only item", &d_, {&a_, &c_, &b_}, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Taken before the removal because this link, which holds c, is the one expected on the spare
    // list once c has moved into the head.
    chain_link *first_overflow = bucket(3).next;
    // A separate equal object, so the returned pointer can only match if the table hands back the
    // stored item and not the probe.
    key probe{c.removed->value, c.removed->bucket};
    EXPECT_EQ(table_remove(table(), &probe), c.removed);
    EXPECT_EQ(c.removed->released, 0);  // removal hands the item back
    EXPECT_EQ(items_in_bucket_order(table()), c.left);
    EXPECT_EQ(table_entry_total(table()), 3u);
    EXPECT_EQ(table_buckets_in_use(table()), c.in_use);
    EXPECT_EQ(spare_link_count(table()), c.spares);
    EXPECT_TRUE(table_counts_agree(table()));
    if (c.removed == &a_) {
      EXPECT_EQ(table_->spare_links, first_overflow);
    }
  }
}

TEST_F(HashTableChains, RemovingEveryItemEmptiesTheBuckets) {
  // Removing a moves c into the head and frees one link, removing b frees the second, and by then
  // c and d are alone in their heads. Three items in one bucket had needed two links, and both end
  // up spare.
  for (key *k : {&a_, &b_, &c_, &d_}) EXPECT_EQ(table_remove(table(), k), k);
  EXPECT_EQ(table_first(table()), nullptr);
  EXPECT_EQ(table_entry_total(table()), 0u);
  EXPECT_EQ(table_buckets_in_use(table()), 0u);
  EXPECT_EQ(table_longest_chain(table()), 0u);
  EXPECT_EQ(spare_link_count(table()), 2u);
  for (const chain_link *b = table_->bucket_array; b < table_->bucket_end; ++b) {
    EXPECT_EQ(b->item, nullptr);
    EXPECT_EQ(b->next, nullptr);
  }
}

TEST_F(HashTableChains, AddReusesTheLinkARemovalKept) {
  chain_link *link_of_b = bucket(3).next->next;
  ASSERT_EQ(table_remove(table(), &b_), &b_);
  ASSERT_EQ(table_->spare_links, link_of_b);

  // Counting stops right after the call under test, so allocations made by the assertions do not
  // enter the count. Where the allocator cannot be replaced the count is skipped and the checks on
  // the links still run.
  allocation_faults::scope allocations;
  void *added = table_add(table(), &e_);
  allocations.stop();
  EXPECT_EQ(added, &e_);
  if (allocation_faults::available()) {
    EXPECT_EQ(allocations.calls(), 0);
  }
  EXPECT_EQ(table_->spare_links, nullptr);
  // New overflow items go directly behind the head, so the reused link moves from the end of the
  // chain to its front.
  EXPECT_EQ(bucket(3).next, link_of_b);
  EXPECT_EQ(link_of_b->item, &e_);
}

TEST_F(HashTableChains, ResizeHandsOverSpareLinksAndReusesChainLinks) {
  chain_link *link_of_b = bucket(3).next->next;
  ASSERT_EQ(table_remove(table(), &b_), &b_);
  ASSERT_EQ(table_add(table(), &e_), &e_);
  ASSERT_EQ(table_add(table(), &f_), &f_);  // allocates a link
  // Bucket 3 now reads a, f, e, c, with e in the link b had. Removing a moves f into the head and
  // frees the link f was using, which is the one spare; f, e and c remain.
  ASSERT_EQ(table_remove(table(), &a_), &a_);
  ASSERT_EQ(spare_link_count(table()), 1u);
  chain_link *spare = table_->spare_links;

  // Every item keeps its bucket number, so the chain moves as it is: the
  // head into the empty new bucket, the rest with their own links.
  allocation_faults::scope allocations;
  bool resized = table_resize(table(), 100);
  allocations.stop();
  ASSERT_TRUE(resized);
  if (allocation_faults::available()) {
    // Creating a table takes two allocations, the record and its array. A resize keeps the record,
    // so the pointer the caller holds stays valid.
    EXPECT_EQ(allocations.calls(), 1);
  }  // the bucket array
  EXPECT_EQ(table_bucket_count(table()), 127u);
  EXPECT_EQ(table_->spare_links, spare);
  EXPECT_EQ(spare_link_count(table()), 1u);
  EXPECT_EQ(table_entry_total(table()), 4u);
  EXPECT_TRUE(table_counts_agree(table()));
  // Moved in bucket order, each after the new head: the chain's order
  // turns around behind the head.
  EXPECT_EQ(items_in_bucket_order(table()), (std::vector<const key *>{&d_, &f_, &c_, &e_}));
  // e came from an overflow link and moved with it.
  EXPECT_EQ(bucket(3).next->next, link_of_b);
}

// ------------------------------------------------------- releasing items

int release_calls = 0;
void count_release_calls(void *) {
  // Counts in a global shared by the whole program, so a test has to set it to 0 before relying on
  // it.
  ++release_calls;
}

TEST(HashTableRelease, OnlyDestroyAndWipeReleaseAndOnlyStoredItems) {
  std::deque<key> keys = keys_counting_up(30);
  for (key &k : keys) k.bucket = k.value % 4;  // chains of several items
  table_handle table(table_create(0, nullptr, hash_by_bucket, same_value, count_release));
  for (key &k : keys) ASSERT_EQ(table_add(table.get(), &k), &k);
  // Removes the multiples of 3. They belong to the caller again, so destroying the table must
  // leave their counters at 0 while the other twenty reach 1.
  for (unsigned i = 0; i < 30; i += 3) ASSERT_EQ(table_remove(table.get(), &keys[i]), &keys[i]);
  key twin{1, 1};
  // A refused duplicate is neither stored nor released; it stays the caller's to dispose of.
  EXPECT_EQ(table_add(table.get(), &twin), &keys[1]);
  ASSERT_TRUE(table_resize(table.get(), 50));
  for (const key &k : keys) EXPECT_EQ(k.released, 0);
  EXPECT_EQ(twin.released, 0);

  table.reset();
  for (const key &k : keys) EXPECT_EQ(k.released, k.value % 3 == 0 ? 0 : 1) << k.value;
  EXPECT_EQ(twin.released, 0);
}

TEST(HashTableRelease, WipeReleasesEmptiesAndKeepsLinksAndBuckets) {
  std::deque<key> keys = keys_counting_up(12);
  for (key &k : keys) k.bucket = k.value % 3;
  table_handle table(table_create(20, nullptr, hash_by_bucket, same_value, count_release));
  for (key &k : keys) table_add(table.get(), &k);
  std::size_t buckets = table_bucket_count(table.get());
  ASSERT_EQ(table_buckets_in_use(table.get()), 3u);

  table_wipe(table.get());
  for (const key &k : keys) EXPECT_EQ(k.released, 1);
  EXPECT_EQ(table_entry_total(table.get()), 0u);
  EXPECT_EQ(table_buckets_in_use(table.get()), 0u);
  EXPECT_EQ(table_bucket_count(table.get()), buckets);
  EXPECT_EQ(table_first(table.get()), nullptr);
  // Each of the three buckets held four items, one in the head and three in links, and wiping puts
  // all nine links on the spare list.
  EXPECT_EQ(spare_link_count(table.get()), 9u);  // 12 items, 3 heads
  EXPECT_TRUE(table_counts_agree(table.get()));

  // The kept links serve the next items without allocating.
  allocation_faults::scope allocations;
  for (key &k : keys) table_add(table.get(), &k);
  allocations.stop();
  if (allocation_faults::available()) {
    EXPECT_EQ(allocations.calls(), 0);
  }
  EXPECT_EQ(table_entry_total(table.get()), 12u);
  // Adding the same twelve keys needs exactly the nine kept links, so the spare list ends up
  // empty.
  EXPECT_EQ(table->spare_links, nullptr);

  table_wipe(table.get());
  // The second wipe finds no items, so the counters stop at 2: one release for each time the keys
  // were stored and wiped.
  table_wipe(table.get());  // nothing left to release
  for (const key &k : keys) EXPECT_EQ(k.released, 2);
}

TEST(HashTableRelease, WipeWithoutReleaseFunction) {
  std::deque<key> keys = keys_counting_up(5);
  for (key &k : keys) k.bucket = 0;
  table_handle table(table_create(0, nullptr, hash_by_bucket, same_value, nullptr));
  for (key &k : keys) table_add(table.get(), &k);
  table_wipe(table.get());
  EXPECT_EQ(table_entry_total(table.get()), 0u);
  // Without a release function the items are just dropped, but the links behind the head are still
  // kept: five items in one bucket used four.
  EXPECT_EQ(spare_link_count(table.get()), 4u);
}

TEST(HashTableRelease, EmptyTablesReleaseNothing) {
  release_calls = 0;
  table_destroy(table_create(0, nullptr, hash_by_value, same_value, count_release_calls));
  EXPECT_EQ(release_calls, 0);

  key k{1, 1};
  // Held by a plain pointer so that table_destroy runs before the counter is checked. The key was
  // removed first, so neither the wipe nor the destruction may release it.
  chained_table *table = table_create(0, nullptr, hash_by_value, same_value, count_release_calls);
  table_add(table, &k);
  table_remove(table, &k);
  table_wipe(table);
  table_destroy(table);
  EXPECT_EQ(release_calls, 0);

  table_destroy(nullptr);
}

// ------------------------------------------------------------- statistics

std::string stats_of(const chained_table *table) {
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *stream = open_memstream(&text, &length);
  table_print_stats(table, stream);
  // The buffer and length of open_memstream are dependable only after a flush or close, so the
  // stream is closed before the string is built. The buffer then belongs to the caller and is
  // freed below.
  std::fclose(stream);
  std::string result(text, length);
  std::free(text);
  return result;
}

TEST_F(HashTableChains, PrintsItsStatistics) {
  EXPECT_EQ(stats_of(table()),
            "# entries:         4\n"
            "# buckets:         11\n"
            "# buckets used:    2 (18.18%)\n"
            "max bucket length: 3\n");
}

TEST(HashTableStatistics, EmptyAndFullTables) {
  table_handle empty(table_create(100, nullptr, hash_by_value, same_value, nullptr));
  EXPECT_EQ(stats_of(empty.get()),
            "# entries:         0\n"
            "# buckets:         127\n"
            "# buckets used:    0 (0.00%)\n"
            "max bucket length: 0\n");

  // The limit is 11 × 0.95, or 10.45, so ten buckets in use do not cause growth; the default limit
  // of 8.8 would have been passed at the ninth.
  const table_sizing lazy = sizing_of(0.0f, 1.0f, 0.95f, 2.0f, true);
  std::deque<key> keys = keys_counting_up(10);
  // 11 and 22 both leave 0 modulo 11 and join value 0 in its bucket, giving twelve items in ten
  // buckets and a chain of three.
  keys.push_back({11, 0});
  keys.push_back({22, 0});
  table_handle crowded(table_create(11, &lazy, hash_by_value, same_value, nullptr));
  for (key &k : keys) ASSERT_EQ(table_add(crowded.get(), &k), &k);
  EXPECT_EQ(stats_of(crowded.get()),
            "# entries:         12\n"
            "# buckets:         11\n"
            "# buckets used:    10 (90.91%)\n"
            "max bucket length: 3\n");
}

// ------------------------------------------------------------ string hash

TEST(StringHash31, ReducesEachStepModuloN) {
  // Each byte does hash = (hash × 31 + byte) mod n, so "ab" modulo 1000 is 97 × 31 + 98 = 3105,
  // reduced to 105. The large moduli matter: above 32 bits a narrow intermediate loses digits, and
  // near 2^64 even a 64-bit product wraps and leaves the wrong remainder. An n of 0 must return
  // before any division.
  struct {
    const char *text;
    std::size_t n, hash;
  } const cases[] = {
      {"", 11, 0},
      {"a", 11, 97 % 11},
      {"a", 1000, 97},
      {"ab", 1000, (97 * 31 + 98) % 1000},
      {"abc", 1, 0},
      {"\xff", 1000, 255},  // bytes count as unsigned
      {"\x80\x01", 100000, (128 * 31 + 1)},
      {"brindle", 4294967311u, 145116685},
      {"ab", SIZE_MAX, 97 * 31 + 98},
      // Twenty 0xff bytes modulo 2^64 - 1: the products outgrow 64 bits.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", SIZE_MAX,
       6545392486037783250u},
      {"abc", 0, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(string_hash_31(c.text, c.n), c.hash) << c.text;
}

TEST(StringHash31, ServesAsTheHashOfATable) {
  auto hash = [](const void *item, std::size_t n) {
    return string_hash_31(static_cast<const char *>(item), n);
  };
  auto equal = [](const void *a, const void *b) {
    return std::string(static_cast<const char *>(a)) == static_cast<const char *>(b);
  };
  table_handle table(table_create(0, nullptr, hash, equal, nullptr));
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("name-" + std::to_string(i));
  // The items are the character buffers themselves, added only once the vector is complete. A
  // growing vector moves its strings, and short ones usually keep their characters inside the
  // string object, so earlier pointers would dangle.
  for (std::string &name : names) ASSERT_EQ(table_add(table.get(), name.data()), name.data());
  std::string probe = "name-321";
  EXPECT_EQ(table_find(table.get(), probe.c_str()), names[321].data());
  EXPECT_TRUE(table_counts_agree(table.get()));
}

// ------------------------------------------------------ programming errors

std::size_t hash_out_of_range(const void *, std::size_t n) {
  // The smallest value outside the range, since buckets run from 0 to n - 1; a check that refused
  // only hashes greater than n would let it through.
  return n;
}

TEST(HashTableDeathTest, ProgrammingErrorsAbort) {
  key k{1, 1};
  table_handle broken(table_create(0, nullptr, hash_out_of_range, same_value, nullptr));
  ASSERT_NE(broken, nullptr);
  // EXPECT_EXIT runs its statement in a child process, so the abort ends the child and the table
  // here stays usable for the next check. Creation succeeds with this hash because an empty table
  // has nothing to place.
  EXPECT_EXIT(table_find(broken.get(), &k), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(table_add(broken.get(), &k), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(table_remove(broken.get(), &k), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(table_next(broken.get(), &k), testing::KilledBySignal(SIGABRT), "");

  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  EXPECT_EXIT(table_add(table.get(), nullptr), testing::KilledBySignal(SIGABRT), "");
  // Counts that claim an item the buckets do not hold.
  table->entry_total = 1;
  EXPECT_EXIT(table_first(table.get()), testing::KilledBySignal(SIGABRT), "");
  // Put back so that the handle destroys a table whose counts are true again.
  table->entry_total = 0;
}

// ---------------------------------------------------------- out of memory

class HashTableOutOfMemory : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, since its checks depend on an allocation
  // that can be made to fail.
  void SetUp() override {
    if (!allocation_faults::available())
      GTEST_SKIP() << "the allocator cannot be replaced in this build";
  }
};

TEST_F(HashTableOutOfMemory, CreateReportsByNull) {
  // Creation makes two allocations, and the failure of either one has to end in null and not in a
  // partly built table.
  for (long fail_at : {1, 2}) {
    allocation_faults::scope allocations(fail_at);
    chained_table *table = table_create(0, nullptr, hash_by_value, same_value, nullptr);
    allocations.stop();
    EXPECT_EQ(table, nullptr) << fail_at;
    EXPECT_TRUE(allocations.failed());
  }
  allocation_faults::scope allocations;
  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  allocations.stop();
  EXPECT_NE(table, nullptr);
  EXPECT_EQ(allocations.calls(), 2);  // the record and the bucket array
}

TEST_F(HashTableOutOfMemory, AddWithoutALinkChangesNothing) {
  key a{1, 3}, b{2, 3};
  table_handle table(table_create(0, nullptr, hash_by_bucket, same_value, nullptr));
  ASSERT_EQ(table_add(table.get(), &a), &a);
  allocation_faults::scope allocations(1);
  // Key a sits in the head of bucket 3, so b needs a link, and that is the allocation made to
  // fail. The result is null and b is not stored, so the same add can simply be repeated
  // afterwards.
  void *added = table_add(table.get(), &b);
  allocations.stop();
  EXPECT_EQ(added, nullptr);
  EXPECT_TRUE(allocations.failed());
  EXPECT_EQ(table_find(table.get(), &b), nullptr);
  EXPECT_EQ(table_entry_total(table.get()), 1u);
  EXPECT_TRUE(table_counts_agree(table.get()));
  EXPECT_EQ(table_add(table.get(), &b), &b);
}

TEST_F(HashTableOutOfMemory, FailedGrowthKeepsTheItem) {
  std::deque<key> keys = keys_counting_up(10);
  table_handle table(table_create(0, nullptr, hash_by_value, same_value, nullptr));
  for (unsigned i = 0; i < 8; ++i) table_add(table.get(), &keys[i]);
  allocation_faults::scope allocations(1);
  void *added = table_add(table.get(), &keys[8]);
  allocations.stop();
  // The ninth key goes into an empty head without an allocation, and the growth it sets off then
  // fails. Here null comes back although the key is stored, unlike in the test above, so after a
  // null result a caller must ask table_find before disposing of the item.
  EXPECT_EQ(added, nullptr);
  EXPECT_EQ(table_find(table.get(), &keys[8]), &keys[8]);
  EXPECT_EQ(table_bucket_count(table.get()), 11u);
  EXPECT_EQ(table_entry_total(table.get()), 9u);
  EXPECT_TRUE(table_counts_agree(table.get()));
  // The next new bucket in use tries again.
  EXPECT_EQ(table_add(table.get(), &keys[9]), &keys[9]);
  EXPECT_EQ(table_bucket_count(table.get()), 17u);
}

// In the 11-bucket table by value, in any other in two buckets only: every
// head but two must take a link when the table is resized.
std::size_t hash_that_collapses(const void *item, std::size_t n) {
  unsigned value = static_cast<const key *>(item)->value;
  // The 11 is the bucket count of a table created for size 0; a different starting count would
  // upset the layout the resize test relies on.
  return n == 11 ? value % 11 : value % 2;
}

TEST_F(HashTableOutOfMemory, ResizeFailingPartWayKeepsEveryItem) {
  std::deque<key> keys;
  for (unsigned value : {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14}) keys.push_back({value, 0});
  const std::size_t links_before_any_resize = 4;  // 12 items in 8 buckets
  // After the resize two heads hold two items and ten need links. The old chains supply four, so
  // six links and the bucket array are allocated, seven calls in all. Values of fail_at from 1 to
  // 7 therefore make the resize fail, and from 8 on it succeeds.
  for (long fail_at = 1; fail_at <= 12; ++fail_at) {
    SCOPED_TRACE(fail_at);
    table_handle table(table_create(0, nullptr, hash_that_collapses, same_value, nullptr));
    for (key &k : keys) ASSERT_EQ(table_add(table.get(), &k), &k);
    ASSERT_EQ(table_buckets_in_use(table.get()), 8u);

    allocation_faults::scope allocations(fail_at);
    bool resized = table_resize(table.get(), 100);
    allocations.stop();
    if (!allocations.failed()) {
      // Enough links were at hand before the chosen allocation came.
      ASSERT_TRUE(resized);
      EXPECT_EQ(table_bucket_count(table.get()), 127u);
      EXPECT_EQ(table_buckets_in_use(table.get()), 2u);
      EXPECT_GE(fail_at, 8);
      continue;
    }
    EXPECT_FALSE(resized);
    EXPECT_EQ(table_bucket_count(table.get()), 11u);
    EXPECT_EQ(table->bucket_end, table->bucket_array + 11);
    EXPECT_EQ(table_buckets_in_use(table.get()), 8u);
    EXPECT_EQ(table_entry_total(table.get()), 12u);
    EXPECT_TRUE(table_counts_agree(table.get()));
    for (key &k : keys) EXPECT_EQ(table_find(table.get(), &k), &k) << k.value;
    // No link is lost: the chains hold theirs again, and the links taken
    // for heads before the failing allocation (the first is the bucket
    // array) are spare now.
    std::size_t links_in_chains = 0;
    for (const chain_link *b = table->bucket_array; b < table->bucket_end; ++b)
      for (const chain_link *l = b->next; l != nullptr; l = l->next) ++links_in_chains;
    EXPECT_EQ(links_in_chains, links_before_any_resize);
    // With fail_at at 5 the array and three links were obtained before the failure, so three
    // spares remain. Failing on the array or on the first link leaves none.
    EXPECT_EQ(spare_link_count(table.get()),
              static_cast<std::size_t>(fail_at == 1 ? 0 : fail_at - 2));
    // Works on the table the failed attempt left behind, which shows that its chains and spare
    // links can still be used.
    ASSERT_TRUE(table_resize(table.get(), 100));
    EXPECT_EQ(table_buckets_in_use(table.get()), 2u);
    EXPECT_TRUE(table_counts_agree(table.get()));
    for (key &k : keys) EXPECT_EQ(table_find(table.get(), &k), &k) << k.value;
  }
}

// ---------------------------------------------- against a reference model

struct differential_case {
  const char *name;
  table_sizing sizing;
  table_hash_fn hash;
  // Passed to table_create, so it means items or buckets depending on the sizing's flag.
  std::size_t initial_size;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the type; otherwise a failing case is printed as raw bytes.
void PrintTo(const differential_case &config, std::ostream *out) {
  *out << config.name;
}

std::size_t weak_hash(const void *item, std::size_t n) {
  // At most seven buckets are ever in use, so the 600 values form chains of up to 86. Bucket
  // counts start at 11, so the second modulo changes nothing here. Seven is also below the default
  // limit of 8.8, so such a table does not grow by itself.
  return static_cast<const key *>(item)->value % 7 % n;
}

std::size_t spread_hash(const void *item, std::size_t n) {
  // The unsigned product wraps around, which is well defined, and scatters neighbouring values
  // before the reduction.
  return (static_cast<const key *>(item)->value * 2654435761u) % n;
}

bool is_prime(std::size_t n) {
  // Divisors up to and including the square root suffice, so 121 is caught by 11. For 0 and 1 the
  // loop does not run and the final comparison refuses them.
  for (std::size_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return n >= 2;
}

class HashTableDifferential : public ::testing::TestWithParam<differential_case> {};

TEST_P(HashTableDifferential, AgreesWithTheStandardSetThroughout) {
  // The table keeps a pointer to config.sizing, so the parameter has to stay alive until the table
  // is destroyed.
  const differential_case &config = GetParam();
  constexpr unsigned value_range = 600;
  // Two distinct objects per value, so that "the stored item" and "an equal
  // item" can be told apart.
  std::vector<key> originals(value_range), twins(value_range), probes(value_range);
  for (unsigned v = 0; v < value_range; ++v) originals[v] = twins[v] = probes[v] = {v, v, 0};
  // The exact object the table should hand back for each value, or null while the value is absent;
  // the model records only which values are present. The two must change together.
  std::vector<const key *> stored_as(value_range, nullptr);
  std::unordered_set<unsigned> model;

  table_handle table(
      table_create(config.initial_size, &config.sizing, config.hash, same_value, count_release));
  ASSERT_NE(table, nullptr);
  // A fixed seed makes a failing step repeatable with the same standard library; the distribution
  // used below may map the numbers differently in another.
  std::mt19937 random(20240611);
  auto below = [&random](unsigned n) {
    return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
  };

  // Compares the walk with table_collect item by item while both are in bucket order, then sorts
  // by address because the model has no order of its own. The extra slot in collected lets a
  // surplus item show in the count. A fatal assertion leaves just this lambda, so the run
  // continues with the failure recorded.
  auto check_contents = [&] {
    std::vector<const key *> walked = items_in_bucket_order(table.get());
    std::vector<void *> collected(model.size() + 1, nullptr);
    ASSERT_EQ(table_collect(table.get(), collected.data(), collected.size()), model.size());
    ASSERT_EQ(walked.size(), model.size());
    std::vector<const key *> expected;
    for (unsigned v : model) expected.push_back(stored_as[v]);
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(collected[i], walked[i]);
    std::sort(walked.begin(), walked.end());
    ASSERT_EQ(walked, expected);
    ASSERT_TRUE(is_prime(table_bucket_count(table.get())));
    ASSERT_GE(table_bucket_count(table.get()), 11u);
    ASSERT_EQ(table->bucket_end, table->bucket_array + table->bucket_count);
  };

  for (int step = 0; step < 30000; ++step) {
    unsigned v = below(value_range);
    unsigned choice = below(1000);
    // Out of 1000 choices 400 add, 300 remove, 280 look up, 18 resize and 2 wipe, so the contents
    // get time to build up between wipes.
    if (choice < 400) {
      // Either object of the pair may be offered, so an add often meets its equal twin and must
      // return the one stored earlier.
      key *item = below(2) ? &originals[v] : &twins[v];
      void *result = table_add(table.get(), item);
      if (model.count(v)) {
        ASSERT_EQ(result, stored_as[v]) << step;
      } else {
        ASSERT_EQ(result, item) << step;
        model.insert(v);
        stored_as[v] = item;
      }
    } else if (choice < 700) {
      // The probes are never added, so a pointer to one in a result, or a release counted on one,
      // would show a mix-up of probe and item.
      void *result = table_remove(table.get(), &probes[v]);
      if (model.erase(v)) {
        ASSERT_EQ(result, stored_as[v]) << step;
        stored_as[v] = nullptr;
      } else {
        ASSERT_EQ(result, nullptr) << step;
      }
    } else if (choice < 980) {
      ASSERT_EQ(table_find(table.get(), &probes[v]), model.count(v) ? stored_as[v] : nullptr)
          << step;
    } else if (choice < 998) {
      ASSERT_TRUE(table_resize(table.get(), below(1200))) << step;
    } else {
      table_wipe(table.get());
      for (unsigned w : model) {
        ASSERT_EQ(stored_as[w]->released, 1);
        // Cleared so that the next wipe or the final destruction again counts from 0. The keys
        // themselves are not const, so casting the const away is allowed. A stray release of an
        // absent key is not cleared and surfaces in a later check.
        const_cast<key *>(stored_as[w])->released = 0;
        stored_as[w] = nullptr;
      }
      model.clear();
    }
    ASSERT_TRUE(table_counts_agree(table.get())) << step;
    ASSERT_EQ(table_entry_total(table.get()), model.size()) << step;
    ASSERT_LE(table_buckets_in_use(table.get()), table_bucket_count(table.get()));
    // The full comparison is far costlier than the count checks, as every table_next searches for
    // its item again, in chains of dozens under weak_hash.
    if (step % 1000 == 0) check_contents();
  }
  check_contents();

  table.reset();
  for (unsigned v = 0; v < value_range; ++v) {
    // At most one object of each pair is stored, so the sum is 1 for values still present and 0
    // for the rest, whichever object it was.
    EXPECT_EQ(originals[v].released + twins[v].released, model.count(v) ? 1 : 0) << v;
    EXPECT_EQ(probes[v].released, 0);
  }
}

// The cases pair long chains and spread items with sizings that only grow or also shrink. An
// initial size of 50 means items, and 50 / 0.7 leads to 71 buckets; the 13 of the last case is
// itself a bucket count.
INSTANTIATE_TEST_SUITE_P(
    Configurations, HashTableDifferential,
    ::testing::Values(differential_case{"default_weak", default_sizing, weak_hash, 0},
                      differential_case{"default_spread", default_sizing, spread_hash, 0},
                      differential_case{"shrinking_weak",
                                        sizing_of(0.3f, 0.5f, 0.8f, 1.414f, false), weak_hash, 0},
                      differential_case{"shrinking_spread",
                                        sizing_of(0.2f, 0.6f, 0.7f, 1.5f, false), spread_hash, 50},
                      differential_case{"bucket_counts_spread",
                                        sizing_of(0.1f, 0.5f, 0.9f, 1.2f, true), spread_hash, 13}),
    testkit::case_name<differential_case>);

}  // namespace
