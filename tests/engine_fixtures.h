// Test support for the copy engine: a settings record to vary from, with
// the values the engine's one caller gives it, and ways to run the engine
// (copies, and replacements prepared and then ended) in a child process so
// that its diagnostics, announce lines and process-wide tables are its
// own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "copy/copy_tables.h"
#include "copy/replacement.h"
#include "tests/fixtures.h"
#include "tests/in_child.h"

namespace engine_test {

// The values install gives the record (its own tests check them field by
// field), writing into the destination as a plain copy does (replacing by
// rename has tests of its own).
inline copy_settings install_settings() {
  return copy_settings{
      .backup_type = backup_type::none,
      .special_as_regular = true,
      .link_following = FOLLOW_ALWAYS,
      .remove_dest_first = true,
      .remove_unopenable_dest = false,
      .hard_link_instead = false,
      .replace_policy = REPLACE_USUAL,
      .move_instead = false,
      .process_euid = geteuid(),
      .same_device_only = false,
      .keep_owner = false,
      .keep_permissions = false,
      .keep_times = false,
      .xattr_name_pattern = nullptr,
      .keep_hard_links = false,
      .keep_failure_is_error = false,
      .descend_into_dirs = false,
      .apply_fixed_mode = true,
      .fixed_mode = 0600,
      .sparse_mode = SPARSE_AUTO,
      .symlink_instead = false,
      .only_if_newer = false,
      .announce_actions = false,
      .status_reader = status_follow,
      .stdin_is_terminal = false,
      .dest_table = nullptr,
      .source_table = nullptr,
      .replace_by_rename = false,
  };
}

// install's values as install uses them: replacing by rename, which
// copy() then puts in place itself.
inline copy_settings replacing_settings() {
  copy_settings co = install_settings();
  co.replace_by_rename = true;
  return co;
}

// A general recursive copy: trees, links copied as links, nothing fixed.
inline copy_settings tree_settings() {
  copy_settings co = install_settings();
  co.special_as_regular = false;
  co.link_following = FOLLOW_NEVER;
  co.status_reader = status_nofollow;
  co.remove_dest_first = false;
  co.descend_into_dirs = true;
  co.apply_fixed_mode = false;
  return co;
}

struct child_options {
  std::string input;          // standard input, through a pipe
  bool unprivileged = false;  // run as uid/gid 65534
  std::string cwd;            // working directory of the child
  mode_t umask = 022;
};

struct child_outcome {
  bool exited = false;  // the body ran to its end
  int status = -1;
  std::string out;
  std::string err;
  std::string report;  // what the body returned
};

// Runs body in a child process with captured standard output and error, the
// program name "install", and the given input, identity, directory and
// umask.  The child leaves with _exit, so nothing of the test runner runs.
inline child_outcome in_child(const std::function<std::string()> &body,
                              const child_options &options = {}) {
  testkit::child_spec spec;
  spec.input = options.input;
  spec.unprivileged = options.unprivileged;
  spec.cwd = options.cwd;
  spec.umask = options.umask;
  testkit::reported_result result = testkit::run_reporting_child(body, spec);
  child_outcome outcome;
  outcome.exited = result.status == 0;
  outcome.status = result.signal != 0 ? -result.signal : result.status;
  outcome.out = std::move(result.out);
  outcome.err = std::move(result.err);
  outcome.report = std::move(result.report);
  return outcome;
}

struct copy_pair {
  std::string from;
  std::string to;
  int dest_is_new = 0;
};

// What one call of copy() gave back.
struct call_result {
  int result = -1;
  int nested_in_self = -1;
  int rename_done = -1;  // 7 when the engine left it alone
};

struct engine_run {
  bool exited = false;
  std::vector<call_result> calls;
  std::string out;
  std::string err;
  int result(std::size_t i = 0) const { return i < calls.size() ? calls[i].result : -1; }
};

struct run_options : child_options {
  bool dest_table = false;
  bool source_table = false;
};

inline run_options unprivileged() {
  run_options options;
  options.unprivileged = true;
  return options;
}

// Calls copy() once per pair, in order, in one child, with the copy table
// (and the destination and source tables when asked) opened first.
inline engine_run run_copies(copy_settings co, const std::vector<copy_pair> &pairs,
                             const run_options &options = {}) {
  child_outcome child = in_child(
      [&]() {
        if (options.unprivileged) co.process_euid = geteuid();
        open_copy_table();
        if (options.dest_table) open_dest_table(&co);
        if (options.source_table) open_source_table(&co);
        std::ostringstream text;
        for (const copy_pair &pair : pairs) {
          int nested = 5;
          int rename_done = 7;
          int result = copy(pair.from.c_str(), pair.to.c_str(), pair.dest_is_new, &co, &nested,
                            &rename_done);
          text << result << ' ' << nested << ' ' << rename_done << '\n';
        }
        return text.str();
      },
      options);
  engine_run run;
  run.exited = child.exited;
  run.out = child.out;
  run.err = child.err;
  std::istringstream lines(child.report);
  call_result call;
  while (lines >> call.result >> call.nested_in_self >> call.rename_done) run.calls.push_back(call);
  return run;
}

inline engine_run run_copy(const copy_settings &co, const std::string &from, const std::string &to,
                           const run_options &options = {}) {
  return run_copies(co, {{from, to}}, options);
}

// One prepared replacement in a child process: `middle` runs between
// prepare and what `ending` does with the file; each says what it saw on
// standard error.
enum class ending { commit, discard, drop, exit };

struct prepared {
  child_outcome child;
  // What prepare_replacement returned and whether it left a file in hand,
  // and commit's result; -1 when not reached.
  int prepared_result = -1;
  int in_hand = -1;
  int committed = -1;
};

inline prepared prepare_in_child(const copy_settings &co, const std::string &from,
                                 const std::string &to, const replacement_request &request,
                                 ending end,
                                 const std::function<void(pending_replacement &)> &middle = {},
                                 bool dest_table = false) {
  prepared p;
  p.child = in_child([&]() -> std::string {
    copy_settings settings = co;
    if (dest_table) open_dest_table(&settings);
    std::string report;
    for (int round = 0; round < (dest_table ? 2 : 1); ++round) {
      pending_replacement file;
      int result =
          prepare_replacement(from.c_str(), nullptr, to.c_str(), &settings, request, &file);
      report += std::to_string(result) + " " + std::to_string(file.in_hand() ? 1 : 0);
      if (result != 0 || !file.in_hand()) continue;
      if (middle) middle(file);
      switch (end) {
        case ending::commit:
          // Unless `middle` has let go of it already.
          if (file.in_hand()) report += " " + std::to_string(file.commit(false));
          break;
        case ending::discard:
          file.discard();
          break;
        case ending::drop:
          break;
        case ending::exit:
          std::fflush(nullptr);
          std::exit(3);
      }
      report += "\n";
    }
    return report;
  });
  std::istringstream words(p.child.report);
  words >> p.prepared_result >> p.in_hand >> p.committed;
  return p;
}

using testkit::set_times;

}  // namespace engine_test

// The engine's pieces that print but need no files of their own: run in a
// forked child, optionally as the unprivileged user and with a given
// standard input, with what they wrote to standard error and their exit
// status captured.
namespace copy_testing {

struct child_options {
  bool unprivileged = false;
  int stdin_fd = -1;  // becomes descriptor 0 when set
  const char *program_name = "brindle";
};

// Its exit status (-1 when killed by a signal) and all of standard error,
// among the rest.
using child_outcome = testkit::child_result;

// The body's result is the child's exit status (125: the child could not
// be set up).
inline child_outcome run_in_child(const std::function<int()> &body, child_options options = {}) {
  testkit::child_spec spec;
  spec.unprivileged = options.unprivileged;
  spec.stdin_fd = options.stdin_fd;
  spec.program_name = options.program_name;
  return testkit::run_in_child(body, spec);
}

}  // namespace copy_testing
