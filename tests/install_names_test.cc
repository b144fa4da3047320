// File names and words with odd bytes: installed as they are, quoted in
// every message and in the -v lines; empty names.
#include <gtest/gtest.h>

#include "tests/install_fixtures.h"

namespace {

using namespace install_test;
using testkit::read_file;
using testkit::temp_dir;
using testkit::write_file;

// A table pairs raw names with their quoted forms, and the tests pass those names to install as
// sources, destinations, directories and option values. One test follows the bytes to the disk,
// the next compares whole messages in two locales, and the last does the same for empty strings.
// Messages are compared in full, so a change in wording or quoting shows up here. Steps within a
// test build on each other: a directory missing for one call is made for the next.
struct odd_name {
  std::string name;
  std::string quoted_in_c;     // as quoted in the POSIX locale
  std::string quoted_in_utf8;  // as quoted in a UTF-8 locale
};

// The byte 0xff is never valid UTF-8, so it is written \377 in both locales. The two bytes of the
// accented letter become \303\251 in C but stay as they are in UTF-8. A double quote needs no
// backslash, because the closing mark is an apostrophe.
const odd_name odd_names[] = {
    {"new\nline", "`new\\nline'", "`new\\nline'"},
    {"tab\there", "`tab\\there'", "`tab\\there'"},
    {"bell\a", "`bell\\a'", "`bell\\a'"},
    {"esc\x1b[31m", "`esc\\033[31m'", "`esc\\033[31m'"},
    {"bad\xff"
     "utf8",
     "`bad\\377utf8'", "`bad\\377utf8'"},
    {"caf\xc3\xa9", "`caf\\303\\251'", "`caf\xc3\xa9'"},
    {"it's", "`it\\'s'", "`it\\'s'"},
    {"back\\slash", "`back\\\\slash'", "`back\\\\slash'"},
    {"sp ace\"dq", "`sp ace\"dq'", "`sp ace\"dq'"},
};

TEST(InstallNames, OddNamesAreInstalledAsTheyAre) {
  temp_dir dir;
  testkit::make_dir(dir / "out");
  std::vector<std::string> args = {"-m", "640"};
  std::vector<std::string> expected;
  for (const auto &n : odd_names) {
    // Each file holds its own name, so contents that end up under the wrong name are noticed.
    write_file(dir / n.name, n.name);
    args.push_back(n.name);
    expected.push_back(n.name);
  }
  args.push_back("out");
  auto r = install(args, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  // The table is not in byte order, and the vectors are compared element by element.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir / "out"), expected);
  for (const auto &n : odd_names) EXPECT_EQ(read_file(dir / ("out/" + n.name)), n.name);
}

TEST(InstallNames, OddNamesAreQuotedInMessages) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    bool utf8 = std::string(locale) != "C";
    for (const auto &n : odd_names) {
      SCOPED_TRACE(n.quoted_in_c);
      const std::string &q = utf8 ? n.quoted_in_utf8 : n.quoted_in_c;
      // Each name needs a fresh directory, because the first call relies on out not being there.
      temp_dir dir;
      run_spec spec = in_dir(dir.path());
      // The whole environment is replaced, so no locale setting of the caller gets through.
      spec.env = {"PATH=/usr/bin:/bin", std::string("LC_ALL=") + locale};

      testkit::make_dir(dir / n.name);
      write_file(dir / "plain", "p");
      // The name is a directory and so a bad source, yet only the missing out is reported: the
      // last argument is checked before the sources.
      auto r = install({n.name, "plain", "out"}, spec);
      EXPECT_EQ(r.err,
                "install: installing multiple files, but last argument, `out' is not a "
                "directory\n" +
                    usage_hint);
      // With out in place the same command gets as far as its sources and reports the directory
      // among them.
      testkit::make_dir(dir / "out");
      r = install({n.name, "plain", "out"}, spec);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: " + q + " is a directory\n");

      r = install({"-m", n.name, "plain", "x"}, spec);
      EXPECT_EQ(r.err, "install: invalid mode " + q + "\n");
      r = install({"-o", n.name, "plain", "x"}, spec);
      EXPECT_EQ(r.err, "install: invalid user " + q + "\n");
      r = install({"-g", n.name, "plain", "x"}, spec);
      EXPECT_EQ(r.err, "install: invalid group " + q + "\n");
      // The outer marks come off so that a prefix fits inside them: `it\'s' gives it\'s, and then
      // `out/it\'s'.
      std::string inner = q.substr(1, q.size() - 2);
      r = install({"plain", "other", "out/" + n.name}, spec);
      EXPECT_EQ(r.err, "install: installing multiple files, but last argument, `out/" + inner +
                           "' is not a directory\n" + usage_hint);

      r = install({"-v", "plain", "out/" + n.name}, spec);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "`plain' -> `out/" + inner + "'\n");

      // These lines are expected on the error stream, one for each level made and the parent
      // first, while the line for a copied file above is on standard output.
      r = install({"-v", "-d", "made/" + n.name}, spec);
      EXPECT_EQ(r.err,
                "install: creating directory `made'\n"
                "install: creating directory `made/" +
                    inner + "'\n");
    }
  }
}

TEST(InstallNames, EmptyNames) {
  temp_dir dir;
  write_file(dir / "a", "a");
  testkit::make_dir(dir / "out");
  // An empty operand is reported by the step that first uses it: stat for a source, creation for a
  // destination. With -D there is no leading directory to make, so the message is the same as
  // without it.
  const failure_case cases[] = {
      {{"", "dest"}, "install: cannot stat `': No such file or directory\n"},
      {{"a", ""}, "install: cannot create regular file `': No such file or directory\n"},
      {{"-D", "a", ""}, "install: cannot create regular file `': No such file or directory\n"},
      {{"-d", ""}, "install: cannot create directory `': No such file or directory\n"},
      {{"a", "a", ""},
       "install: installing multiple files, but last argument, `' is not a directory\n" +
           usage_hint},
      {{"-m", "", "a", "b"}, "install: invalid mode `'\n"},
      {{"-o", "", "a", "b"}, "install: invalid user `'\n"},
      {{"-g", "", "a", "b"}, "install: invalid group `'\n"},
  };
  for (const auto &c : cases) expect_failure(c, in_dir(dir.path()));
  // An empty source among others fails alone.
  auto r = install({"", "a", "out"}, in_dir(dir.path()));
  // The status is 1 even though the other source was installed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat `': No such file or directory\n");
  EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{"a"});
  // This also covers the table above, whose commands would have left dest or b here.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "out"}));
}

}  // namespace
