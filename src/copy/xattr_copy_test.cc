/*
 * Copies extended attributes from a source file to fresh destinations and compares the names and
 * values that arrive. The calls of copy_extended_attributes run in a child, because a bad pattern
 * ends the process and because the compiled pattern is kept in a process-wide variable. The parent
 * then judges by the child's exit status, its error output and the attributes it reads back from
 * the files.
 */
#include <attr/error_context.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "copy/acl_xattr.h"
#include "copy/engine_test.h"
#include "copy/copy.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using copy_testing::run_in_child;
using testkit::temp_dir;

void set_attribute(const std::string &path, const std::string &name, const std::string &value) {
  ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The attribute names of a file in the user namespace, sorted.
std::vector<std::string> user_attributes(const std::string &path) {
  char names[4096];
  ssize_t n = listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> found;
  // The list is packed with one terminator after each name, so "user.other" advances at by 10 + 1.
  // If listxattr fails, n is -1, the loop is skipped and the result is empty.
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
    if (std::strncmp(names + at, "user.", 5) == 0) found.emplace_back(names + at);
  // listxattr promises no order, so the expected lists are written sorted: user.keep.one comes
  // before user.keep2 because '.' sorts before '2'.
  std::sort(found.begin(), found.end());
  return found;
}

std::string attribute_value(const std::string &path, const std::string &name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// Stores the pattern's address, not its characters, and copy_extended_attributes knows a pattern
// by that address. The text has to stay alive while the settings are in use.
copy_settings settings_with(const char *pattern) {
  copy_settings co{};
  co.sparse_mode = SPARSE_AUTO;
  co.xattr_name_pattern = pattern;
  return co;
}

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    testkit::write_file(src_, "data");
    for (const char *name : {"user.keep.one", "user.keep2", "user.other", "user.xkeep"})
      set_attribute(src_, name, std::string("value of ") + name);
  }

  std::string fresh_destination(const std::string &name) const {
    std::string path = dir_ / name;
    testkit::write_file(path, "data");
    return path;
  }

  // Copies the attributes the pattern selects from the source to dst, in a
  // child; its status is 1 when the copy failed.
  copy_testing::child_outcome copy_selected(const std::string &dst, const char *pattern) const {
    return run_in_child([&] {
      copy_settings co = settings_with(pattern);
      return copy_extended_attributes(src_.c_str(), dst.c_str(), &co) != 0 ? 1 : 0;
    });
  }

  temp_dir dir_;
  std::string src_;
};

TEST_F(XattrTest, NoPatternCopiesNothing) {
  std::string dst = fresh_destination("dst");
  auto outcome = copy_selected(dst, nullptr);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(user_attributes(dst).empty());
}

TEST_F(XattrTest, NoPatternDoesNotTouchAFileSystemWithoutAttributes) {
  // Were the library asked to copy here, it would fail and say so.
  if (!testkit::running_as_root()) GTEST_SKIP() << "mounting a ramfs needs root";
  testkit::make_dir(dir_ / "plain");
  testkit::scoped_tmpfs plain(dir_ / "plain", "", "ramfs");
  ASSERT_TRUE(plain.mounted()) << plain.error();
  std::string dst = fresh_destination("plain/dst");
  auto outcome = copy_selected(dst, nullptr);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");

  // The same call with a pattern must fail here, which shows that the silence above came from not
  // asking the library and not from a file system that accepts attributes.
  auto with_pattern = copy_selected(dst, "^user\\.");
  EXPECT_EQ(with_pattern.status, 1);
  // The library's message, with the name quoted our way and its error.
  EXPECT_NE(with_pattern.err.find("`" + dst + "'"), std::string::npos) << with_pattern.err;
  EXPECT_NE(with_pattern.err.find(": Operation not supported\n"), std::string::npos)
      << with_pattern.err;
}

TEST_F(XattrTest, PatternSelectsTheNamesItFinds) {
  struct pattern_case {
    const char *pattern;
    std::vector<std::string> copied;
  };
  // xattr_name_selected takes a name when re_search finds the pattern at any offset. In
  // user.xkeep, "keep" is found at offset 6 and the name is selected, while ^user\.keep finds
  // nothing there. A pattern that matches no name still counts as success.
  const std::vector<pattern_case> cases = {
      {"^user\\.keep", {"user.keep.one", "user.keep2"}},
      // Not anchored: found anywhere in the name.
      {"keep", {"user.keep.one", "user.keep2", "user.xkeep"}},
      {"^user\\.keep\\.one$", {"user.keep.one"}},
      {"other\\|xkeep", {"user.other", "user.xkeep"}},
      {"^trusted\\.", {}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Each case needs its own file, since copying adds attributes and removes none; names from an
    // earlier pattern would otherwise stay.
    std::string dst = fresh_destination("dst" + std::to_string(n++));
    auto outcome = copy_selected(dst, c.pattern);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(user_attributes(dst), c.copied);
    for (const auto &name : c.copied) EXPECT_EQ(attribute_value(dst, name), "value of " + name);
  }
}

TEST_F(XattrTest, TheLibrarysOwnCheckStillApplies) {
  // Names the system's attribute configuration says never to copy stay
  // behind whatever the pattern says.
  set_attribute(src_, "user.Beagle.index", "skip me");
  std::string dst = fresh_destination("dst");
  auto outcome = copy_selected(dst, "^user\\.");
  EXPECT_EQ(outcome.status, 0);
  // The pattern matches user.Beagle.index too, so its absence comes from
  // attr_copy_check_permissions, which xattr_name_selected asks before it searches.
  EXPECT_EQ(user_attributes(dst),
            (std::vector<std::string>{"user.keep.one", "user.keep2", "user.other", "user.xkeep"}));
}

TEST_F(XattrTest, InvalidPatternEndsTheProgramBeforeCopying) {
  std::string dst = fresh_destination("dst");
  auto outcome = run_in_child([&] {
    copy_settings co = settings_with("^user\\.[keep");
    copy_extended_attributes(src_.c_str(), dst.c_str(), &co);
    return 0;
  });
  EXPECT_EQ(outcome.status, 1);
  const std::string start = "brindle: ^user\\.[keep: invalid regular expression: ";
  EXPECT_EQ(outcome.err.substr(0, start.size()), start);
  // The reason's wording belongs to the regex library, so only its presence is checked: one byte
  // beyond start is the final newline, and there must be at least one more.
  EXPECT_GT(outcome.err.size(), start.size() + 1);
  EXPECT_EQ(outcome.err.back(), '\n');
  EXPECT_TRUE(user_attributes(dst).empty());
}

TEST_F(XattrTest, ThePatternIsCompiledOncePerTextObject) {
  // The text is known by its address: changing the characters behind the
  // same address does not recompile, another address does.
  std::string first = fresh_destination("first");
  std::string second = fresh_destination("second");
  std::string third = fresh_destination("third");
  // The three copies share one child because the compiled pattern lives only as long as its
  // process.
  auto outcome = run_in_child([&] {
    static char pattern[] = "^user\\.keep2";
    copy_settings co = settings_with(pattern);
    int r = copy_extended_attributes(src_.c_str(), first.c_str(), &co);
    // Both texts are 12 characters long, so the new one fits the array exactly with its
    // terminator.
    std::strcpy(pattern, "^user\\.other");
    r |= copy_extended_attributes(src_.c_str(), second.c_str(), &co);
    static const char other_text[] = "^user\\.other";
    co.xattr_name_pattern = other_text;
    r |= copy_extended_attributes(src_.c_str(), third.c_str(), &co);
    return r;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(user_attributes(first), std::vector<std::string>{"user.keep2"});
  EXPECT_EQ(user_attributes(second), std::vector<std::string>{"user.keep2"});
  EXPECT_EQ(user_attributes(third), std::vector<std::string>{"user.other"});
}

TEST(XattrReporting, MessagesCarryTheSavedErrorNumber) {
  auto outcome = run_in_child([] {
    // The address must be that of xattr_reporting itself: quote_for_xattr treats any other context
    // as a renaming_context and reads the fields behind the base.
    error_context *context = const_cast<error_context *>(&xattr_reporting);
    errno = EACCES;
    xattr_reporting.error(context, "reading %s of %d files", "names", 3);
    // An empty message says nothing.
    const char *empty = "";
    // Had the empty message been printed, its EIO text would show up in the output compared below.
    errno = EIO;
    report_xattr_error(context, empty, 0);
    const char *q = xattr_reporting.quote(context, "a\nb");
    std::string quoted = q;
    xattr_reporting.quote_free(context, q);
    return quoted == "`a\\nb'" ? 0 : 1;
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "brindle: reading names of 3 files: Permission denied\n");
}

}  // namespace
