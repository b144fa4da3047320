// A source replaced between the engine's examination of it and its open.
// The engine's status reader is where the examination happens, so a reader
// that examines the source and then at once puts something else at its
// name drives the race the same way every time.  The copy must be refused
// with the replaced-file message, the file now at the source's name left
// alone, and the destination either restored from its backup or absent:
// never a copy of the wrong file presented as a success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "copy/engine_test.h"
#include "tests/fixtures.h"

namespace {

using engine_test::q;
using testkit::exists;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

enum class replacement { other_file, link_to_other_file, removed };

// What the reader swaps in, set by the test before the engine's child is
// forked (the child inherits it).
std::string race_source;
std::string race_other;
replacement race_kind;
bool race_done;

int examine_then_replace(const char *name, struct stat *status) {
  int result = stat(name, status);
  if (!race_done && race_source == name) {
    race_done = true;
    // The examined file stays alive under another name, so that its inode
    // number cannot be handed straight to the replacement: a file system
    // that reuses a freed number at once makes a new file
    // indistinguishable by device and inode.
    std::string kept = race_source + ".examined";
    link(name, kept.c_str());
    std::string incoming = race_source + ".incoming";
    switch (race_kind) {
      case replacement::other_file:
        write_file(incoming, "the replacement");
        rename(incoming.c_str(), name);
        break;
      case replacement::link_to_other_file:
        symlink(race_other.c_str(), incoming.c_str());
        rename(incoming.c_str(), name);
        break;
      case replacement::removed:
        unlink(name);
        break;
    }
  }
  return result;
}

struct race_case {
  const char *name;
  replacement kind;
  backup_type backup;
  bool existing_destination;
  const char *message;  // %s: the source
};

void PrintTo(const race_case &c, std::ostream *os) {
  *os << c.name;
}

class replaced_source : public testing::TestWithParam<race_case> {};

TEST_P(replaced_source, is_not_copied) {
  const race_case &c = GetParam();
  temp_dir dir;
  race_source = dir / "source";
  race_other = dir / "secret";
  race_kind = c.kind;
  race_done = false;
  write_file(race_source, "examined data");
  write_file(race_other, "not for the copy", 0600);
  const std::string destination = dir / "destination";
  if (c.existing_destination) write_file(destination, "old destination");

  copy_settings co = engine_test::install_settings();
  co.status_reader = examine_then_replace;
  co.backup_type = c.backup;
  engine_test::engine_run run = engine_test::run_copy(co, race_source, destination);

  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.result(), 1);
  std::string expected = c.message;
  expected.replace(expected.find("%s"), 2, q(race_source));
  EXPECT_EQ(run.err, "install: " + expected + "\n");

  // Nothing of the wrong file reached the destination.
  if (c.existing_destination && c.backup != backup_type::none) {
    EXPECT_EQ(read_file(destination), "old destination") << "the backup was not put back";
    EXPECT_FALSE(exists(destination + "~"));
  } else {
    // Removed before the copy (install replaces it in any case) and not
    // made again.
    EXPECT_FALSE(exists(destination));
  }
  EXPECT_EQ(read_file(race_other), "not for the copy");
  if (c.kind == replacement::other_file) {
    EXPECT_EQ(read_file(race_source), "the replacement");
  }
  EXPECT_EQ(read_file(race_source + ".examined"), "examined data");
}

constexpr const char *skipped = "skipping file %s, as it was replaced while being copied";

const race_case race_cases[] = {
    {"other_file_new_destination", replacement::other_file, backup_type::none, false, skipped},
    {"other_file_over_existing", replacement::other_file, backup_type::none, true, skipped},
    {"other_file_with_backup", replacement::other_file, backup_type::simple, true, skipped},
    {"link_to_private_file", replacement::link_to_other_file, backup_type::none, false, skipped},
    {"link_to_private_file_with_backup", replacement::link_to_other_file, backup_type::numbered,
     true, skipped},
    {"removed", replacement::removed, backup_type::simple, true,
     "cannot open %s for reading: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(engine, replaced_source, testing::ValuesIn(race_cases),
                         [](const testing::TestParamInfo<race_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
