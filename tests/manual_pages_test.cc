// The manual pages format cleanly, and install(1) agrees with the program:
// it names every option and backup word of `install --help`, and every
// option it documents is one the program accepts.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/manual_fixture.h"

namespace {

using testkit::manual_page_path;
using testkit::mentions;

const char *const pages[] = {"test", "install"};

TEST(ManualPages, FormatWithoutWarnings) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  // The typesetter's default device, and terminals as man formats for them.
  const std::vector<std::vector<std::string>> devices = {
      {}, {"-Tutf8", "-rLL=78n"}, {"-Tascii", "-rLL=78n"}, {"-Tutf8", "-rLL=60n"}};
  for (const char *page : pages) {
    for (const auto &device : devices) {
      std::vector<std::string> args = {"-ww", "-z"};
      args.insert(args.end(), device.begin(), device.end());
      testkit::formatted_page formatted = testkit::format_page(manual_page_path(page), args);
      EXPECT_TRUE(formatted.formatted) << page;
      EXPECT_EQ(formatted.warnings, "") << page << (device.empty() ? "" : " " + device[0]);
    }
  }
}

// The options of the help's option lines ("  -g, --group=GROUP   set ..."):
// each line's leading words that begin with a dash, without arguments.
std::set<std::string> options_of_help(const std::string &help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(' ');
    if (at == 0 || at == std::string::npos || line[at] != '-') continue;
    while (at < line.size() && line[at] == '-') {
      std::size_t end = line.find_first_of(" ,[=", at);
      options.insert(line.substr(at, end - at));
      at = line.find_first_of(" ,", end);
      if (at == std::string::npos || line.compare(at, 2, ", ") != 0) break;
      at += 2;
    }
  }
  return options;
}

// The backup method words of the help's table ("  none, off       never ...").
std::set<std::string> method_words_of_help(const std::string &help) {
  std::set<std::string> words;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 2, "  ") != 0 || line.size() < 3 ||
        !std::islower(static_cast<unsigned char>(line[2])))
      continue;
    std::size_t comma = line.find(", ");
    std::size_t gap = line.find("  ", 2);
    if (comma == std::string::npos || gap == std::string::npos || comma > gap) continue;
    words.insert(line.substr(2, comma - 2));
    words.insert(line.substr(comma + 2, gap - comma - 2));
  }
  return words;
}

TEST(ManualPages, InstallPageNamesEverythingOfTheHelp) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  testkit::run_result help = testkit::run_program("install", {"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::set<std::string> options = options_of_help(help.out);
  // The parse itself: both kinds of option line are seen.
  EXPECT_TRUE(options.count("-D") && options.count("--preserve-timestamps") &&
              options.count("--backup") && options.count("--version"));
  std::set<std::string> words = method_words_of_help(help.out);
  EXPECT_EQ(words.size(), 8u);

  const std::string text = testkit::page_text(manual_page_path("install"));
  for (const std::string &option : options) EXPECT_TRUE(mentions(text, option)) << option;
  for (const std::string &word : words) EXPECT_TRUE(mentions(text, word)) << word;
  for (const char *variable : {"SIMPLE_BACKUP_SUFFIX", "VERSION_CONTROL"})
    EXPECT_TRUE(mentions(text, variable)) << variable;
}

struct documented_option {
  std::string name;
  bool needs_argument;
};

// The tags of the page's OPTIONS section, as formatted: lines indented by
// seven blanks that begin with a dash ("-g, --group=GROUP", "-b     Like").
std::vector<documented_option> options_of_page(const std::string &path) {
  testkit::formatted_page page = testkit::format_page(path, {"-Tascii", "-P-cbou", "-rLL=2000n"});
  std::vector<documented_option> options;
  std::istringstream lines(page.text);
  bool in_options = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') in_options = line == "OPTIONS";
    if (!in_options || line.compare(0, 8, "       -") != 0) continue;
    // The tag ends where the description begins on the same line: after a
    // gap of blanks, or a blank before a capital ("--help Display ...").
    std::size_t tag_end = line.find("  ", 7);
    for (std::size_t at = 7; at + 1 < line.size() && at < tag_end; ++at)
      if (line[at] == ' ' && std::isupper(static_cast<unsigned char>(line[at + 1]))) tag_end = at;
    std::string tag = line.substr(7, tag_end == std::string::npos ? tag_end : tag_end - 7);
    bool needs_argument = tag.find('=') != std::string::npos && tag.find("[=") == std::string::npos;
    std::istringstream names(tag);
    for (std::string name; std::getline(names, name, ',');) {
      name = name.substr(name.find('-'));
      options.push_back({name.substr(0, name.find_first_of("[=")), needs_argument});
    }
  }
  return options;
}

TEST(ManualPages, InstallAcceptsEveryOptionOfThePage) {
  if (testkit::find_command("groff").empty()) GTEST_SKIP() << "groff is not installed";
  std::vector<documented_option> options = options_of_page(manual_page_path("install"));
  EXPECT_GE(options.size(), 20u) << "the OPTIONS section was not found";
  for (const documented_option &option : options) {
    // The option is taken, and --help ends the run before anything acts.
    std::vector<std::string> args = {option.name};
    if (option.needs_argument) {
      if (option.name.compare(0, 2, "--") == 0)
        args[0] += "=none";
      else
        args.push_back("none");
    }
    args.push_back("--help");
    testkit::run_result r = testkit::run_program("install", args);
    EXPECT_EQ(r.status, 0) << option.name << ": " << r.err;
  }
}

}  // namespace
