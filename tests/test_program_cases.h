// Tables of command lines for the test program and what each must give:
// exit status and exact standard error.  Standard output must stay empty.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"

namespace test_cases {

struct outcome_case {
  std::vector<std::string> args;  // the tokens, after argv[0] "test"
  int status;
  std::string err;  // exact standard error; "" for none
};

// Standard error of a syntax error: the program name as invoked, ": ", the
// message and a newline.
inline std::string diagnostic(std::string_view message) {
  return "test: " + std::string(message) + "\n";
}

// The tokens printed for a failure message, "" shown as '' for readability.
inline std::string describe(const std::vector<std::string> &args) {
  std::string text;
  for (const auto &a : args) text += (text.empty() ? "" : " ") + (a.empty() ? "''" : a);
  return text;
}

// Runs the build's program, or the copy of it at `program` when one is
// given; argv[0] is "test" either way.
inline testkit::run_result run_test(const std::vector<std::string> &args,
                                    testkit::run_spec spec = {}, const std::string &program = "") {
  if (program.empty()) return testkit::run_program("test", args, std::move(spec));
  spec.argv = {"test"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return testkit::run(program, spec);
}

inline void expect_outcome(const outcome_case &c, const testkit::run_spec &spec = {},
                           const std::string &program = "") {
  testkit::run_result r = run_test(c.args, spec, program);
  EXPECT_EQ(r.signal, 0) << describe(c.args);
  EXPECT_EQ(r.status, c.status) << describe(c.args);
  EXPECT_EQ(r.err, c.err) << describe(c.args);
  EXPECT_EQ(r.out, "") << describe(c.args);
}

inline void expect_outcomes(const std::vector<outcome_case> &cases,
                            const testkit::run_spec &spec = {}, const std::string &program = "") {
  for (const auto &c : cases) expect_outcome(c, spec, program);
}

// Shorthands for the usual outcomes.
inline outcome_case is_true(std::vector<std::string> args) {
  return {std::move(args), 0, ""};
}
inline outcome_case is_false(std::vector<std::string> args) {
  return {std::move(args), 1, ""};
}
inline outcome_case fails(std::vector<std::string> args, std::string_view message) {
  return {std::move(args), 2, diagnostic(message)};
}

}  // namespace test_cases
