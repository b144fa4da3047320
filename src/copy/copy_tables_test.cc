/*
 * Checks the tables that remember files by inode and device, both through their public calls and
 * through the hash and equality functions that an opened table carries. The destination and source
 * tables hang off a copy_settings that each test owns, while copy_table is a global shared by the
 * whole program. Every test that opens a table in its own process therefore closes it again before
 * it ends, so that the next one starts without leftovers. Tests that need real identities create
 * files in a temporary directory; the others use invented numbers.
 */
#include "copy/copy_tables.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "support/hash_table.h"
#include "tests/engine_fixtures.h"
#include "tests/fixtures.h"

namespace {

using engine_test::install_settings;
using testkit::temp_dir;

// The tables' hash and equality functions, as the opened tables hold them.
struct opened_tables {
  // Initialized before the constructor body runs, so the open calls receive finished settings and
  // store their tables in them. The destructor destroys those tables, so a copy of this object
  // would destroy them a second time.
  copy_settings co = install_settings();
  opened_tables() {
    open_dest_table(&co);
    open_source_table(&co);
    open_copy_table();
  }
  ~opened_tables() {
    table_destroy(co.dest_table);
    table_destroy(co.source_table);
    close_copy_table();
  }
  // Calls the hash function directly on a stack entry that never enters the table, so the
  // const_cast name is not handed over to anyone. The bucket count n is a parameter, which lets a
  // test use sizes other than the table's own. Device 5 is arbitrary: the expected values are
  // worked out from name and inode alone.
  std::size_t dest_hash(const char *name, std::uint64_t inode, std::size_t n) const {
    named_inode entry{const_cast<char *>(name), inode, 5};
    return co.dest_table->hash_fn(&entry, n);
  }
};

TEST(NameHash, FoldsTheTopBitsAndTakesBytesAsSigned) {
  struct case_ {
    const char *text;
    std::size_t n;
    std::size_t expected;
  };
  // For "abc", 26499 is 97 * 256 + 98 * 16 + 99, and 26499 - 335 * 79 leaves 34. The ten-letter
  // name appears with two bucket counts to show that only the final reduction depends on n.
  const case_ cases[] = {
      {"", 79, 0},
      {"abc", 79, 34},  // 26499 before the reduction
      {"abcdefghij", 79, 35},
      {"abcdefghij", 131, 109},
      // A byte above 127 counts as negative: 19 here, not the 75 of an
      // unsigned reading.
      {"\xe9", 79, 19},
      {"a/b\xe9z", 79, 45},
  };
  // With inode 0, the destination table's hash is the name's hash alone.
  opened_tables tables;
  for (const case_ &c : cases) EXPECT_EQ(tables.dest_hash(c.text, 0, c.n), c.expected) << c.text;
}

TEST(TableHashes, InodeAndDestinationHashes) {
  opened_tables tables;
  copied_inode copied{1000, 5, nullptr};
  // The null names here are deliberate: these two hashes must work from the inode alone, giving
  // 1000 % 131 = 83 and 1000 % 79 = 52.
  EXPECT_EQ(copy_table->hash_fn(&copied, 131), 1000u % 131);
  named_inode source{nullptr, 1000, 5};
  EXPECT_EQ(tables.co.source_table->hash_fn(&source, 79), 1000u % 79);
  // 1000 | 34 = 1002
  EXPECT_EQ(tables.dest_hash("abc", 1000, 79), 1002u % 79);
  // An inode above 32 bits must keep its high part: the full value gives bucket 5, whereas cutting
  // it to 32 bits would leave just the name's 34.
  EXPECT_EQ(tables.dest_hash("abc", 0x100000000ull, 79), (0x100000000ull | 34) % 79);
}

TEST(TableEquality, SameInodeNeedsBothNumbers) {
  opened_tables tables;
  const auto same_inode = copy_table->equal_fn;
  copied_inode a{10, 1, nullptr};
  copied_inode b{10, 1, nullptr};
  copied_inode other_device{10, 2, nullptr};
  copied_inode other_inode{11, 1, nullptr};
  EXPECT_TRUE(same_inode(&a, &b));
  EXPECT_FALSE(same_inode(&a, &other_device));
  EXPECT_FALSE(same_inode(&a, &other_inode));
}

// Only the directory d is created; x and y never exist. Equality must therefore come from the
// parent directory and the last name component, with "/./" and a trailing slash making no
// difference, and not from looking up the entries themselves.
TEST(TableEquality, SameEntryComparesTheDirectoryEntry) {
  temp_dir dir;
  testkit::make_dir(dir / "d");
  std::string d = dir / "d";
  std::string x = d + "/x", x_again = d + "/./x/", y = d + "/y";
  // The entries borrow the strings' buffers, so the strings have to outlive them and stay
  // unmodified.
  named_inode a{x.data(), 7, 1};
  named_inode same_written_otherwise{x_again.data(), 7, 1};
  named_inode other_name{y.data(), 7, 1};
  named_inode other_device{x.data(), 7, 2};
  opened_tables tables;
  for (const chained_table *table : {tables.co.dest_table, tables.co.source_table}) {
    const auto same_entry = table->equal_fn;
    EXPECT_TRUE(same_entry(&a, &same_written_otherwise));
    EXPECT_FALSE(same_entry(&a, &other_name));
    EXPECT_FALSE(same_entry(&a, &other_device));
  }
}

TEST(CopyTables, SizesOfTheTables) {
  copy_settings co = install_settings();
  open_dest_table(&co);
  open_source_table(&co);
  open_copy_table();
  ASSERT_NE(co.dest_table, nullptr);
  ASSERT_NE(co.source_table, nullptr);
  ASSERT_NE(copy_table, nullptr);
  EXPECT_EQ(table_bucket_count(co.dest_table), 79u);
  EXPECT_EQ(table_bucket_count(co.source_table), 79u);
  EXPECT_EQ(table_bucket_count(copy_table), 131u);
  table_destroy(co.dest_table);
  table_destroy(co.source_table);
  close_copy_table();
  EXPECT_EQ(copy_table, nullptr);
}

TEST(CopyTables, RememberCopyRecordsOnceAndReportsTheFirstDestination) {
  open_copy_table();
  EXPECT_EQ(remember_copy("first", 42, 3), nullptr);
  // The returned text belongs to the table's entry, so it is examined before forget_copy removes
  // that entry below.
  const char *earlier = remember_copy("second", 42, 3);
  ASSERT_NE(earlier, nullptr);
  EXPECT_STREQ(earlier, "first");
  EXPECT_EQ(table_entry_total(copy_table), 1u);
  // Same inode on another device is another file.
  EXPECT_EQ(remember_copy("elsewhere", 42, 4), nullptr);
  EXPECT_EQ(table_entry_total(copy_table), 2u);

  forget_copy(42, 3);
  EXPECT_EQ(table_entry_total(copy_table), 1u);
  forget_copy(99, 99);  // never remembered
  EXPECT_EQ(table_entry_total(copy_table), 1u);
  // A null result proves the entry was really dropped; had it survived, "first" would come back
  // instead.
  EXPECT_EQ(remember_copy("third", 42, 3), nullptr);
  close_copy_table();
}

TEST(CopyTables, RememberNewDirectoryRecordsItsIdentity) {
  temp_dir dir;
  testkit::make_dir(dir / "new");
  open_copy_table();
  EXPECT_EQ(remember_new_directory((dir / "new").c_str()), 0);
  struct stat st = testkit::stat_of(dir / "new");
  // The probe doubles as the lookup: a hit returns the name stored earlier, while a miss would
  // record "probe" and return null.
  const char *earlier = remember_copy("probe", st.st_ino, st.st_dev);
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(std::string(earlier), dir / "new");
  close_copy_table();
}

TEST(CopyTables, RememberNewDirectoryReportsAMissingDirectory) {
  temp_dir dir;
  std::string missing = dir / "missing";
  // Run in a child so that the message written to standard error can be captured and compared
  // along with the returned value.
  auto child = engine_test::in_child([&]() {
    open_copy_table();
    return std::to_string(remember_new_directory(missing.c_str()));
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.report, "1");
  EXPECT_EQ(child.err, "install: " + testkit::q(missing) + ": No such file or directory\n");
}

TEST(CopyTables, AbsentTablesFindAndRecordNothing) {
  temp_dir dir;
  testkit::write_file(dir / "f", "x");
  struct stat st = testkit::lstat_of(dir / "f");
  note_entry(nullptr, (dir / "f").c_str(), &st);
  EXPECT_FALSE(entry_already_seen(nullptr, (dir / "f").c_str(), &st));
}

TEST(CopyTables, NoteEntryKeepsOneEntryPerNameAndIdentity) {
  temp_dir dir;
  testkit::write_file(dir / "f", "x");
  testkit::make_dir(dir / "sub");
  testkit::write_file(dir / "sub/f", "y");
  std::string f = dir / "f";
  struct stat st = testkit::lstat_of(f);
  copy_settings co = install_settings();
  open_dest_table(&co);

  note_entry(co.dest_table, f.c_str(), &st);
  note_entry(co.dest_table, f.c_str(), &st);
  EXPECT_EQ(table_entry_total(co.dest_table), 1u);
  EXPECT_TRUE(entry_already_seen(co.dest_table, f.c_str(), &st));

  // Same numbers under a name in another directory: another entry.
  std::string other = dir / "sub/f";
  // Both paths end in "f" and the identity passed is the recorded one, so only the differing
  // parent directory can make this lookup fail.
  EXPECT_FALSE(entry_already_seen(co.dest_table, other.c_str(), &st));

  // Without a status the name's own status is used; an unreadable name is
  // quietly not recorded.
  note_entry(co.dest_table, other.c_str(), nullptr);
  struct stat other_st = testkit::lstat_of(other);
  EXPECT_TRUE(entry_already_seen(co.dest_table, other.c_str(), &other_st));
  note_entry(co.dest_table, (dir / "missing").c_str(), nullptr);
  // Two entries remain, f and sub/f: neither the repeated note nor the missing name added one.
  EXPECT_EQ(table_entry_total(co.dest_table), 2u);
  table_destroy(co.dest_table);
}

TEST(CopyTables, NoteEntryWithoutStatusDoesNotFollowALink) {
  temp_dir dir;
  testkit::write_file(dir / "target", "x");
  testkit::make_symlink("target", dir / "link");
  copy_settings co = install_settings();
  open_source_table(&co);
  note_entry(co.source_table, (dir / "link").c_str(), nullptr);
  struct stat link_st = testkit::lstat_of(dir / "link");
  // stat follows the link, so this holds the target's inode under the link's name. The lookup with
  // it must fail, which shows that the entry was recorded with the link's own identity.
  struct stat target_st = testkit::stat_of(dir / "link");
  EXPECT_TRUE(entry_already_seen(co.source_table, (dir / "link").c_str(), &link_st));
  EXPECT_FALSE(entry_already_seen(co.source_table, (dir / "link").c_str(), &target_st));
  table_destroy(co.source_table);
}

}  // namespace
