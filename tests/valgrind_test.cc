// Both programs under valgrind's memory checker on a representative set of
// runs: no invalid access, no use of uninitialised memory, no leak; and the
// only memory still reachable at exit is what the design keeps for the
// whole run (the quoting slots, the simple-backup suffix, the compiled
// MODE, the copy engine's tables).  Each run must also end as it does
// without valgrind.  Skipped where valgrind is missing and in sanitizer
// builds, whose run-time cannot run under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/case_names.h"
#include "tests/fixtures.h"
#include "tests/harness.h"

namespace {

using testkit::temp_dir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
#else
constexpr bool sanitizer_build = false;
#endif

// Where memory may stay allocated until exit, by the source file of the
// allocation's call site: the first frame of its stack that is not an
// allocator.  Debug information names that file whether or not the
// compiler inlined the function there, so the judgement holds in every
// build type.
const char *const kept_for_the_run[] = {
    "quote.cc",           // the quoting slots
    "command_line.cc",    // the simple-backup suffix, set while the options are settled
    "mode_spec.cc",       // the compiled MODE
    "copy_tables.cc",     // the copy engine's tables and what they hold
    "hash_table.cc",      // the tables themselves
    "eh_alloc.cc",        // the C++ run-time's emergency buffer for exceptions
};

// Memory the C library keeps for itself, whatever its own call site: the
// name-service modules it loads to look up an owner or group name.
const char *const kept_by_the_c_library[] = {"dl_open_worker"};

// A syntax error met on the evaluator's own deep stack ends the process
// from that thread, so the thread's descriptor stays allocated until the
// exit; nothing else may be "possibly lost".
const char *const kept_by_the_ending_thread[] = {"pthread_create"};

// The allocators themselves, which are never the call site.
const char *const allocators[] = {
    "malloc",         "calloc",         "realloc",       "reallocarray", "memalign",
    "posix_memalign", "aligned_alloc",  "strdup",        "strndup",      "operator new",
    "alloc_or_die",   "realloc_or_die", "strdup_or_die",
};

// One frame of a stack in valgrind's report: "at 0x...: FUNCTION (FILE:LINE)",
// or "(in OBJECT)" where there is no debug information.
struct frame {
  std::string function;
  std::string file;  // "" without debug information
};

std::optional<frame> parse_frame(const std::string &line) {
  std::size_t address = line.find(" 0x");
  if (address == std::string::npos) return std::nullopt;
  std::size_t colon = line.find(": ", address);
  std::size_t open = line.rfind(" (");
  if (colon == std::string::npos || open == std::string::npos || open < colon || line.back() != ')')
    return std::nullopt;
  frame f;
  f.function = line.substr(colon + 2, open - colon - 2);
  std::string location = line.substr(open + 2, line.size() - open - 3);
  if (location.rfind("in ", 0) != 0) f.file = location.substr(0, location.rfind(':'));
  return f;
}

bool is_allocator(const std::string &function) {
  for (const char *name : allocators) {
    std::size_t length = std::strlen(name);
    if (function.compare(0, length, name) == 0 &&
        (function.size() == length || function[length] == '('))
      return true;
  }
  return false;
}

// One loss record: its first line and its stack.
struct loss_record {
  std::string text;
  std::vector<frame> stack;

  bool passes_through(const char *function) const {
    for (const frame &f : stack)
      if (f.function.rfind(function, 0) == 0) return true;
    return false;
  }
  // The allocation's call site, or null when the stack is all allocators.
  const frame *call_site() const {
    for (const frame &f : stack)
      if (!is_allocator(f.function)) return &f;
    return nullptr;
  }
};

// The loss records of the given kind ("still reachable", "possibly lost").
std::vector<loss_record> loss_records(const std::string &log, const std::string &kind) {
  std::vector<loss_record> found;
  std::istringstream lines(log);
  std::string line;
  bool in_record = false;
  while (std::getline(lines, line)) {
    if (line.find(kind + " in loss record") != std::string::npos) {
      found.push_back({line + "\n", {}});
      in_record = true;
      continue;
    }
    if (!in_record) continue;
    std::optional<frame> f = parse_frame(line);
    if (!f) {
      // A record ends at the first line that is not a frame.
      in_record = false;
      continue;
    }
    found.back().text += line + "\n";
    found.back().stack.push_back(*f);
  }
  return found;
}

// Why a block still reachable at exit is not one the design keeps, or ""
// when it is.
std::string unexpected_reachable(const loss_record &record) {
  for (const char *function : kept_by_the_c_library)
    if (record.passes_through(function)) return "";
  const frame *site = record.call_site();
  if (site == nullptr) return "no call site in its stack";
  if (site->file.empty())
    return "no source line for its call site " + site->function +
           " (built without debug information?)";
  for (const char *file : kept_for_the_run)
    if (site->file == file) return "";
  return "allocated in " + site->file + ", which keeps nothing for the run";
}

std::string find_valgrind() {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/valgrind";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct memcheck_case {
  const char *name;
  const char *program;
  std::function<std::vector<std::string>(const temp_dir &)> prepare;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
};

void PrintTo(const memcheck_case &c, std::ostream *os) {
  *os << c.name;
}

class Memcheck : public testing::TestWithParam<memcheck_case> {
 protected:
  void SetUp() override {
    if (sanitizer_build) GTEST_SKIP() << "a sanitizer's run-time cannot run under valgrind";
    valgrind_ = find_valgrind();
    if (valgrind_.empty()) GTEST_SKIP() << "valgrind is not installed";
  }
  std::string valgrind_;
};

TEST_P(Memcheck, CleanRun) {
  const memcheck_case &c = GetParam();
  // The undisturbed run first, in a fixture of its own.
  testkit::run_result plain;
  {
    temp_dir dir;
    testkit::run_spec spec;
    spec.env = c.env;
    spec.cwd = dir.path();
    plain = testkit::run_program(c.program, c.prepare(dir), spec);
  }

  temp_dir dir;
  const std::string log = dir / "memcheck.log";
  testkit::run_spec spec;
  spec.env = c.env;
  spec.cwd = dir.path();
  spec.timeout_seconds = 120;
  std::vector<std::string> args = c.prepare(dir);
  spec.argv = {"valgrind",
               "--error-exitcode=99",
               "--leak-check=full",
               "--show-leak-kinds=all",
               "--errors-for-leak-kinds=definite,indirect",
               "--track-origins=yes",
               "--log-file=" + log,
               testkit::program_path(c.program)};
  // The program sees the name it is run by, as without valgrind.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  testkit::run_result checked = testkit::run(valgrind_, spec);
  std::string report = testkit::exists(log) ? testkit::read_file(log) : "(no log)";
  // The command line can be long; the rest of the report is what matters.
  std::size_t command = report.find("Command: ");
  if (command != std::string::npos) report.erase(command, report.find('\n', command) - command);

  ASSERT_FALSE(checked.timed_out);
  EXPECT_NE(checked.status, 99) << report;
  EXPECT_EQ(checked.status, plain.status) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  for (const loss_record &record : loss_records(report, "still reachable"))
    if (std::string why = unexpected_reachable(record); !why.empty())
      ADD_FAILURE() << "memory kept at exit outside the process-wide data: " << why << "\n"
                    << record.text;
  for (const loss_record &record : loss_records(report, "possibly lost")) {
    bool allowed = false;
    for (const char *function : kept_by_the_ending_thread)
      allowed |= record.passes_through(function);
    if (!allowed) ADD_FAILURE() << "memory possibly lost:\n" << record.text;
  }
}

std::vector<std::string> words(std::initializer_list<std::string> list) {
  return list;
}

// "x = x" inside `opened` parentheses, `closed` of which are closed again.
std::vector<std::string> nested(std::size_t opened, std::size_t closed) {
  std::vector<std::string> args(opened, "(");
  args.insert(args.end(), {"x", "=", "x"});
  args.insert(args.end(), closed, ")");
  return args;
}

const memcheck_case cases[] = {
    {"test_strings_and_integers", "test",
     [](const temp_dir &) {
       return words({"abc", "=", "abc", "-a", "(", "-l", "abcd", "-gt", "3", ")", "-o", "!", "x"});
     }},
    {"test_file_tests", "test",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "f", "data\n");
       testkit::make_symlink("f", dir / "l");
       return words({"-f", dir / "f", "-a", "-L", dir / "l", "-a", dir / "f", "-ef", dir / "l",
                     "-a", "-r", dir / "f", "-a", "!", "-x", dir / "f"});
     }},
    {"test_syntax_error", "test",
     [](const temp_dir &) {
       return words({"(", "1", "-eq", "x"});
     }},
    // Deep enough for the evaluator's own stack; true, then a syntax error
    // met down there.
    {"test_deep_expression", "test", [](const temp_dir &) { return nested(2000, 2000); }},
    {"test_deep_syntax_error", "test", [](const temp_dir &) { return nested(2000, 1999); }},
    {"test_utf8_locale",
     "test",
     [](const temp_dir &) {
       return words({"-n", "\xc3\xa9t\xc3\xa9", "-a", "x", "<", "y"});
     },
     {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}},
};

std::vector<std::string> with_source(const temp_dir &dir, std::vector<std::string> args) {
  testkit::write_file(dir / "src", "program data\n");
  return args;
}

// install works in its fixture directory with relative names.
const memcheck_case install_cases[] = {
    {"install_one_file", "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-m", "644", "src", "dst"});
     }},
    {"install_backups_and_times", "install",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "dst", "old");
       testkit::write_file(dir / "dst.~3~", "older");
       return with_source(dir, {"-p", "-v", "--backup=numbered", "-S", ".orig", "src", "dst"});
     }},
    {"install_into_a_directory", "install",
     [](const temp_dir &dir) {
       testkit::make_dir(dir / "into");
       testkit::write_file(dir / "second", "second\n");
       testkit::write_file(dir / "into/second", "replaced\n");
       return with_source(dir, {"-b", "-m", "u=rwx,g=rx,o=", "src", "second", "src", "into"});
     }},
    {"install_leading_directories", "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-D", "-v", "src", "a/b/c/dst"});
     }},
    {"install_directories", "install",
     [](const temp_dir &) {
       return words({"-d", "-v", "-m", "2750", "-o", "0", "-g", "root", "a/b/c", "a//d///"});
     }},
    {"install_strip", "install",
     [](const temp_dir &) {
       return words({"-s", testkit::program_path("test"), "stripped"});
     }},
    {"install_long_names", "install",
     [](const temp_dir &dir) {
       // Quoted names longer than the first slot's own buffer.
       std::string name(300, 'x');
       return with_source(dir, {"-v", "src", name, "missing/" + name});
     }},
    {"install_errors", "install",
     [](const temp_dir &dir) {
       testkit::write_file(dir / "file", "");
       return words({"missing", "file/dst", "dst"});
     }},
    {"install_bad_mode", "install",
     [](const temp_dir &) {
       return words({"-m", "a+q", "x", "y"});
     }},
    {"install_bad_backup_word", "install",
     [](const temp_dir &) {
       return words({"--backup=nope", "x", "y"});
     }},
    {"install_help", "install", [](const temp_dir &) { return words({"--help"}); }},
    {"install_version", "install", [](const temp_dir &) { return words({"--version"}); }},
    {"install_utf8_locale",
     "install",
     [](const temp_dir &dir) {
       return with_source(dir, {"-v", "src", "d\xc3\xa9st\x01"});
     },
     {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}},
};

INSTANTIATE_TEST_SUITE_P(InstallProgram, Memcheck, testing::ValuesIn(install_cases),
                         testkit::case_name<memcheck_case>);

INSTANTIATE_TEST_SUITE_P(Programs, Memcheck, testing::ValuesIn(cases),
                         testkit::case_name<memcheck_case>);

}  // namespace
