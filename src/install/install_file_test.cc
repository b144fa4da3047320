#include "install/install_file.h"

#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "install/command_line.h"

namespace {

// The copy settings install relies on, field by field; several of them
// (no unopenable-destination removal, no attribute copying, no hard-link
// memory) have no outcome a run of the program could show on its own.
TEST(InstallDefaults, FillsEveryFieldOfTheRecord) {
  install_options options;
  std::memset(static_cast<void *>(&options.copy), 0x5a, sizeof options.copy);
  set_install_defaults(options);
  const copy_settings &settings = options.copy;

  EXPECT_EQ(settings.backup_type, backup_type::none);
  EXPECT_TRUE(settings.special_as_regular);
  EXPECT_EQ(settings.link_following, FOLLOW_ALWAYS);
  EXPECT_TRUE(settings.remove_dest_first);
  EXPECT_FALSE(settings.remove_unopenable_dest);
  EXPECT_FALSE(settings.hard_link_instead);
  EXPECT_EQ(settings.replace_policy, REPLACE_USUAL);
  EXPECT_FALSE(settings.move_instead);
  EXPECT_EQ(settings.process_euid, geteuid());
  EXPECT_FALSE(settings.same_device_only);
  EXPECT_FALSE(settings.keep_owner);
  EXPECT_FALSE(settings.keep_permissions);
  EXPECT_FALSE(settings.keep_times);
  EXPECT_EQ(settings.xattr_name_pattern, nullptr);
  EXPECT_FALSE(settings.keep_hard_links);
  EXPECT_FALSE(settings.keep_failure_is_error);
  EXPECT_FALSE(settings.descend_into_dirs);
  EXPECT_TRUE(settings.apply_fixed_mode);
  EXPECT_EQ(settings.fixed_mode, 0600u);
  EXPECT_EQ(settings.sparse_mode, SPARSE_AUTO);
  EXPECT_FALSE(settings.symlink_instead);
  EXPECT_FALSE(settings.only_if_newer);
  EXPECT_FALSE(settings.announce_actions);
  EXPECT_EQ(settings.status_reader, &status_follow);
  EXPECT_FALSE(settings.stdin_is_terminal);
  EXPECT_EQ(settings.dest_table, nullptr);
  EXPECT_EQ(settings.source_table, nullptr);
  EXPECT_TRUE(settings.replace_by_rename);
  EXPECT_TRUE(valid_options(&settings));
}

}  // namespace
