// Helpers shared by the black-box tests of install: running it in a
// scratch directory, tables of failing command lines, stand-in programs on
// PATH (strip's among them), directory listings, time stamps and the build
// settings the program reports.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/locale_fixture.h"

namespace install_test {

using testkit::run_result;
using testkit::run_spec;

inline const std::string usage_hint = "Try `install --help' for more information.\n";

// What follows the message about a bad CONTROL word.
inline const std::string valid_list =
    "Valid arguments are:\n"
    "  - `none', `off'\n"
    "  - `simple', `never'\n"
    "  - `existing', `nil'\n"
    "  - `numbered', `t'\n";

// install with argv[0] "install", run in `cwd` (when not empty).
inline run_result install(std::vector<std::string> args, run_spec spec = {}) {
  return testkit::run_program("install", std::move(args), std::move(spec));
}

inline run_spec in_dir(const std::string &cwd) {
  run_spec spec;
  spec.cwd = cwd;
  return spec;
}

inline run_spec unprivileged_in(const std::string &cwd) {
  run_spec spec = in_dir(cwd);
  spec.unprivileged = true;
  return spec;
}

// A command line that fails: exit status 1, nothing on standard output,
// exactly `err` on standard error.
struct failure_case {
  std::vector<std::string> args;
  std::string err;
};

inline void expect_failure(const failure_case &c, const run_spec &spec) {
  SCOPED_TRACE(c.err);
  run_result r = install(c.args, spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
}

// The default environment plus the given entries.
inline std::vector<std::string> env_with(const std::vector<std::string> &extra) {
  std::vector<std::string> env = run_spec{}.env;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Replaces the PATH entry of an environment.
inline std::vector<std::string> with_path(std::vector<std::string> env, const std::string &path) {
  for (auto &entry : env)
    if (entry.rfind("PATH=", 0) == 0) entry = "PATH=" + path;
  return env;
}

// Sorted names of a directory's entries, "." and ".." left out.
inline std::vector<std::string> entries(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *stream = opendir(directory.c_str())) {
    while (const dirent *entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(stream);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below a directory, by relative name: its type, permission
// bits and owner, and a file's content or a link's target.
using entry_tree = std::map<std::string, std::string>;

inline std::string describe_entry(const struct stat &status, const std::string &rest) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string(mode) + " uid " + std::to_string(status.st_uid) + " " + rest;
}

inline entry_tree tree_described(const std::string &root) {
  entry_tree entries;
  for (const testkit::tree_entry &entry : testkit::tree_below(root)) {
    const std::string path = root + "/" + entry.name;
    if (S_ISDIR(entry.status.st_mode)) {
      entries[entry.name] = describe_entry(entry.status, "directory");
    } else if (S_ISLNK(entry.status.st_mode)) {
      std::string target(256, '\0');
      ssize_t length = readlink(path.c_str(), target.data(), target.size());
      target.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
      entries[entry.name] = "link to " + target;
    } else {
      entries[entry.name] = describe_entry(entry.status, "file " + testkit::read_file(path));
    }
  }
  return entries;
}

// What a run is expected to have made, as tree_described shows it:
// installed files get 0755 and made directories 0755 unless said
// otherwise, and belong to whoever ran install.
inline std::string made_file(const std::string &content, uid_t owner = geteuid(),
                             mode_t mode = 0755) {
  struct stat status {};
  status.st_mode = S_IFREG | mode;
  status.st_uid = owner;
  return describe_entry(status, "file " + content);
}
inline std::string made_directory(uid_t owner = geteuid(), mode_t mode = 0755) {
  struct stat status {};
  status.st_mode = S_IFDIR | mode;
  status.st_uid = owner;
  return describe_entry(status, "directory");
}

// The situation the tables of where files go start from: sources a, b and
// two files named f in x and y; an empty directory out and a link to it;
// an empty directory kept with 0700; a plain file; a directory the
// unprivileged user owns; a directory only root may enter, with one
// inside.
inline void make_target_situation(const testkit::temp_dir &dir) {
  testkit::write_file(dir / "a", "from a");
  testkit::write_file(dir / "b", "from b");
  testkit::make_dir(dir / "x");
  testkit::make_dir(dir / "y");
  testkit::write_file(dir / "x/f", "from x");
  testkit::write_file(dir / "y/f", "from y");
  testkit::make_dir(dir / "out");
  testkit::make_symlink("out", dir / "link-to-out");
  testkit::make_dir(dir / "kept", 0700);
  testkit::write_file(dir / "file", "plain");
  testkit::make_dir(dir / "mine");
  testkit::make_dir(dir / "closed", 0700);
  testkit::make_dir(dir / "closed/sub");
  if (testkit::running_as_root()) testkit::give_to_unprivileged(dir / "mine");
}

// install makes each file under a temporary name beside its destination:
// ".brindle-" and ten letters or digits.  In a text, each such name
// becomes ".brindle-*", so that what was said about one can be compared.
inline std::string mark_temporary_names(const std::string &text) {
  static const std::regex temporary(R"(\.brindle-[A-Za-z0-9]{10})");
  return std::regex_replace(text, temporary, ".brindle-*");
}

// strip is given the file in a directory of install's own, through the
// descriptor install holds on it: /proc/self/fd/N/NAME.  In a text, each
// such descriptor number becomes N.
inline std::string mark_descriptor_paths(const std::string &text) {
  static const std::regex descriptor(R"(/proc/self/fd/[0-9]+/)");
  return std::regex_replace(text, descriptor, "/proc/self/fd/N/");
}

// A shell script made executable, for stand-ins of programs install runs.
inline void write_script(const std::string &path, const std::string &body, mode_t mode = 0755) {
  testkit::write_file(path, "#!/bin/sh\n" + body, mode);
}

// A stand-in for strip: the shell code `body` as the script strip in the
// directory `bin`, which is made when it is not there yet.
inline void stand_in_strip(const std::string &bin, const std::string &body, mode_t mode = 0755) {
  if (!testkit::exists(bin)) testkit::make_dir(bin);
  write_script(bin + "/strip", body, mode);
}

// `spec` with `bin` first on its PATH, before /usr/bin and /bin: install
// then runs the stand-in for strip there.
inline run_spec with_strip_dir(run_spec spec, const std::string &bin) {
  spec.env = with_path(spec.env, bin + ":/usr/bin:/bin");
  return spec;
}

using testkit::set_times;

// Whether the kernel refuses links to files of other users
// (fs.protected_hardlinks), and why a test of that road is skipped where
// it does not.
inline bool hard_links_protected() {
  return testkit::exists("/proc/sys/fs/protected_hardlinks") &&
         testkit::read_file("/proc/sys/fs/protected_hardlinks") == "1\n";
}
inline const std::string links_not_protected =
    "links to other users' files are not refused here (fs.protected_hardlinks)";

// The tools of a cross toolchain for 64-bit ARM, as Debian names them.
inline const std::string cross_tool_prefix = "aarch64-linux-gnu-";
inline const std::string no_cross_tools = "the 64-bit ARM cross binutils are not installed";

// A program for 64-bit ARM with a symbol table, a .comment and a .note
// section, made in `dir` with the cross assembler and linker: a file the
// system's own strip cannot read.  Empty when those tools are missing (or,
// with a failure of the test, when they fail).
inline std::string build_foreign_program(const testkit::temp_dir &dir) {
  const std::string assembler = testkit::find_command(cross_tool_prefix + "as");
  const std::string linker = testkit::find_command(cross_tool_prefix + "ld");
  if (assembler.empty() || linker.empty()) return "";
  testkit::write_file(dir / "foreign.s",
                      "  .section .comment\n"
                      "  .string \"made for the test\"\n"
                      "  .section .note\n"
                      "  .string \"a note\"\n"
                      "  .text\n"
                      "  .globl _start\n"
                      "_start:\n"
                      "helper_symbol:\n"
                      "  mov x0, #42\n"
                      "  mov x8, #93\n"
                      "  svc #0\n");
  const std::string object = dir / "foreign.o", program = dir / "foreign";
  testkit::run_spec spec;
  spec.argv = {"as", "-o", object, dir / "foreign.s"};
  testkit::run_result r = testkit::run(assembler, spec);
  if (r.status == 0) {
    spec.argv = {"ld", "-o", program, object};
    r = testkit::run(linker, spec);
  }
  if (r.status == 0) return program;
  ADD_FAILURE() << "building the program for 64-bit ARM failed: " << r.err;
  return "";
}

}  // namespace install_test
