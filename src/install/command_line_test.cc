#include "install/command_line.h"

#include <getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/allocation_faults.h"

namespace {

// The settings -t, -T, -C and -F leave in the option record, each in its
// own field, with -t's argument the word itself.
TEST(ReadOptions, TargetAndComparisonSettings) {
  struct Case {
    std::vector<std::string> words;  // after the program name
    std::string target;              // "" when no -t
    bool no_target_directory, compare, flush;
  };
  const Case cases[] = {
      {{"-C", "a", "b"}, "", false, true, false},
      {{"--compare", "a", "b"}, "", false, true, false},
      {{"-F", "a", "b"}, "", false, false, true},
      {{"--fsync", "a", "b"}, "", false, false, true},
      {{"-T", "a", "b"}, "", true, false, false},
      {{"--no-target-directory", "a", "b"}, "", true, false, false},
      {{"-t", "dir", "a"}, "dir", false, false, false},
      {{"-tdir", "a"}, "dir", false, false, false},
      {{"--target-directory=dir", "a"}, "dir", false, false, false},
      {{"--target-directory", "dir", "a"}, "dir", false, false, false},
      {{"a", "-CFt", "dir"}, "dir", false, true, true},
      {{"a", "b"}, "", false, false, false},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &word : c.words) trace += word + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> words = {"install"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    install_options options;
    optind = 0;  // a fresh scan for each command line
    int first_operand = read_options(static_cast<int>(words.size()), argv.data(), options);

    EXPECT_EQ(options.no_target_directory, c.no_target_directory);
    EXPECT_EQ(options.compare, c.compare);
    EXPECT_EQ(options.flush, c.flush);
    if (c.target.empty()) {
      EXPECT_EQ(options.target_directory, nullptr);
    } else {
      ASSERT_NE(options.target_directory, nullptr);
      EXPECT_EQ(std::string(options.target_directory), c.target);
      // The word of the command line itself, not a copy of it.
      bool inside_a_word = false;
      for (std::string &word : words)
        inside_a_word |= options.target_directory >= word.data() &&
                         options.target_directory < word.data() + word.size();
      EXPECT_TRUE(inside_a_word);
    }
    // The other settings stay as they were.
    EXPECT_FALSE(options.create_directories);
    EXPECT_FALSE(options.make_leading_dirs);
    EXPECT_FALSE(options.strip_after_copy);
    EXPECT_FALSE(options.backups_requested);
    // The operands, moved behind the options.
    EXPECT_EQ(static_cast<int>(words.size()) - first_operand, c.target.empty() ? 2 : 1);
  }
}

// Running out of memory while MODE is compiled, at each allocation the
// compilation makes, ends the run with "memory exhausted" and status 1.
TEST(ComputeInstallMode, MemoryExhaustedWhileCompiling) {
  if (!allocation_faults::available()) GTEST_SKIP() << "the allocator is the sanitizer's";
  for (long fail_at = 1; fail_at <= 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    EXPECT_EXIT(
        {
          install_options options;
          options.mode_text = "u+x,g+w,o+r";
          allocation_faults::scope allocations(fail_at);
          compute_install_mode(options);
        },
        testing::ExitedWithCode(1), ": memory exhausted\n$");
  }
}

}  // namespace
