// Replacing by rename: the finisher is handed the complete file under its
// temporary name beside the destination, which still holds the old file;
// the old destination goes to its backup name only when the new one takes
// its place; a finisher that refuses, or one that puts a new file under
// the temporary name, is handled as such.
#include "copy/replacement.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/engine_test.h"
#include "tests/fixtures.h"
#include "tests/install_fixtures.h"

namespace {

using testkit::q;
using engine_test::replacing_settings;
using engine_test::run_copies;
using install_test::entries;
using install_test::mark_temporary_names;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// What the test's finisher does.  It runs in the engine's child and says
// what it saw on standard error.
struct finisher_script {
  int result = 0;
  std::string replace_with;  // renamed over the temporary name first
};

int scripted_finisher(replacement_file *file, void *context) {
  const auto *script = static_cast<const finisher_script *>(context);
  std::string view = std::string("finisher: ") + file->temp_name + " holds " +
                     read_file(file->temp_name) + ", " + file->dest_name + " holds " +
                     read_file(file->dest_name) + ", mode " +
                     std::to_string(file->status.st_mode & 07777) + "\n";
  std::fputs(view.c_str(), stderr);
  if (!script->replace_with.empty()) {
    if (std::rename(script->replace_with.c_str(), file->temp_name) != 0) return 1;
    if (reopen_replacement(file, "cannot reopen %s") != 0) return 1;
  }
  return script->result;
}

class replacing : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src", "new\n");
    write_file(dir_ / "dest", "old\n", 0640);
    co_.finish_replacement = scripted_finisher;
    co_.finish_context = &script_;
    co_.announce_actions = 1;
  }
  engine_test::engine_run copy_once() {
    return run_copies(co_, {{dir_ / "src", dir_ / "dest"}});
  }
  std::string finisher_view(const std::string &old = "old\n") const {
    return "finisher: " + dir_ / ".brindle-* holds new\n, " + dir_ / "dest holds " + old +
           ", mode 384\n";
  }

  temp_dir dir_;
  copy_settings co_ = replacing_settings();
  finisher_script script_;
};

TEST_F(replacing, the_finisher_sees_the_complete_file_beside_the_old_one) {
  for (backup_type kind : {backup_type::none, backup_type::simple}) {
    SCOPED_TRACE(static_cast<int>(kind));
    write_file(dir_ / "dest", "old\n", 0640);
    co_.backup_type = kind;
    auto run = copy_once();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.result(), 0);
    // The old file is still in place, under its own name, while the
    // finisher works; the announcement comes once the new one is.
    EXPECT_EQ(mark_temporary_names(run.err), finisher_view());
    std::string backup = kind == backup_type::none ? "" : " (backup: " + q(dir_ / "dest~") + ")";
    EXPECT_EQ(run.out, q(dir_ / "src") + " -> " + q(dir_ / "dest") + backup + "\n");
    EXPECT_EQ(read_file(dir_ / "dest"), "new\n");
    EXPECT_EQ(testkit::mode_of(dir_ / "dest"), 0600u);
    std::vector<std::string> expected = {"dest", "src"};
    if (kind != backup_type::none) {
      expected.insert(expected.begin() + 1, "dest~");
      EXPECT_EQ(read_file(dir_ / "dest~"), "old\n");
      EXPECT_EQ(testkit::mode_of(dir_ / "dest~"), 0640u);
    }
    EXPECT_EQ(entries(dir_.path()), expected);
  }
}

TEST_F(replacing, a_refusing_finisher_leaves_everything_as_it_was) {
  script_.result = 1;
  write_file(dir_ / "dest~", "older\n");
  for (backup_type kind : {backup_type::none, backup_type::simple, backup_type::numbered}) {
    SCOPED_TRACE(static_cast<int>(kind));
    co_.backup_type = kind;
    auto run = copy_once();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.result(), 1);
    EXPECT_EQ(mark_temporary_names(run.err), finisher_view());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(dir_ / "dest"), "old\n");
    EXPECT_EQ(read_file(dir_ / "dest~"), "older\n");
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "dest~", "src"}));
  }
}

TEST_F(replacing, a_file_the_finisher_puts_under_the_temporary_name_is_the_one_installed) {
  write_file(dir_ / "rewritten", "rewritten\n", 0600);
  script_.replace_with = dir_ / "rewritten";
  // The destination table learns the file put in place, so that a second
  // top-level source for the same name is refused.
  auto run = run_copies(co_, {{dir_ / "src", dir_ / "dest"}, {dir_ / "src", dir_ / "dest"}},
                        [] {
                          engine_test::run_options options;
                          options.dest_table = true;
                          return options;
                        }());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result(0), 0);
  EXPECT_EQ(run.result(1), 1);
  EXPECT_EQ(read_file(dir_ / "dest"), "rewritten\n");
  EXPECT_EQ(mark_temporary_names(run.err),
            finisher_view() + "install: will not overwrite just-created " + q(dir_ / "dest") +
                " with " + q(dir_ / "src") + "\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "src"}));
}

TEST_F(replacing, a_file_that_cannot_be_reopened_is_reported_under_the_destinations_name) {
  script_.replace_with = dir_ / "absent";
  testkit::make_symlink("elsewhere", dir_ / "absent");
  auto run = copy_once();
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result(), 1);
  EXPECT_EQ(mark_temporary_names(run.err),
            finisher_view() + "install: cannot reopen " + q(dir_ / "dest") +
                ": Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(dir_ / "dest"), "old\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dest", "src"}));
}

// Access control lists and extended attributes are copied by name; a new
// destination's file, made without one, is given its temporary name for
// that, and both reach the file put in place.
TEST(replacing_attributes, lists_and_extended_attributes_reach_the_file_put_in_place) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    temp_dir dir;
    write_file(dir / "src", "data\n", 0640);
    if (setxattr((dir / "src").c_str(), "user.origin", "here", 4, 0) != 0)
      GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file((dir / "src").c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    if (existing) write_file(dir / "dest", "old\n");

    copy_settings co = replacing_settings();
    co.keep_permissions = 1;
    co.apply_fixed_mode = 0;
    co.xattr_name_pattern = "^user\\.";
    auto run = run_copies(co, {{dir / "src", dir / "dest"}});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.result(), 0) << run.err;
    EXPECT_EQ(read_file(dir / "dest"), "data\n");
    char value[16] = {};
    EXPECT_EQ(getxattr((dir / "dest").c_str(), "user.origin", value, sizeof value - 1), 4);
    EXPECT_STREQ(value, "here");
    EXPECT_EQ(acl_extended_file((dir / "dest").c_str()), 1);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dest", "src"}));
  }
}

// Hard links kept while replacing: the second name of a source becomes a
// link to the first copy, and its old destination is backed up first.
TEST(replacing_hard_links, the_old_destination_is_dealt_with_before_the_link) {
  temp_dir dir;
  write_file(dir / "a", "data\n");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  write_file(dir / "copy-a", "old a\n");
  write_file(dir / "copy-b", "old b\n");
  copy_settings co = replacing_settings();
  co.keep_hard_links = 1;
  co.backup_type = backup_type::simple;
  co.announce_actions = 1;
  auto run = run_copies(co, {{dir / "a", dir / "copy-a"}, {dir / "b", dir / "copy-b"}});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result(0), 0) << run.err;
  EXPECT_EQ(run.result(1), 0) << run.err;
  EXPECT_EQ(run.out, q(dir / "a") + " -> " + q(dir / "copy-a") + " (backup: " +
                         q(dir / "copy-a~") + ")\n" + q(dir / "b") + " -> " + q(dir / "copy-b") +
                         " (backup: " + q(dir / "copy-b~") + ")\n");
  EXPECT_EQ(testkit::lstat_of(dir / "copy-a").st_ino, testkit::lstat_of(dir / "copy-b").st_ino);
  EXPECT_EQ(read_file(dir / "copy-a~"), "old a\n");
  EXPECT_EQ(read_file(dir / "copy-b~"), "old b\n");
}

}  // namespace
