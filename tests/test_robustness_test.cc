// Hostile command lines: no argument vector at all, standard output closed
// or full, and the longest argument vectors the kernel passes, nested as
// deeply as they can be.
#include <sys/resource.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::diagnostic;
using test_cases::outcome_case;

TEST(TestRobustness, EmptyArgumentVector) {
  testkit::run_spec spec;
  spec.no_argv = true;
  testkit::run_result r = testkit::run(testkit::program_path("test"), spec);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(TestRobustness, StatusComesFromTheExpressionWhateverStandardOutputIs) {
  const outcome_case cases[] = {
      {{"x"}, 0, ""},
      {{""}, 1, ""},
      {{}, 1, ""},
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-t", "1"}, 1, ""},
      {{"x", "y"}, 2, diagnostic("argument expected")},
  };
  for (auto mode : {testkit::output_mode::closed, testkit::output_mode::dev_full}) {
    testkit::run_spec spec;
    spec.out = mode;
    for (const auto &c : cases) {
      testkit::run_result r = test_cases::run_test(c.args, spec);
      EXPECT_EQ(r.signal, 0) << test_cases::describe(c.args);
      EXPECT_EQ(r.status, c.status) << test_cases::describe(c.args);
      EXPECT_EQ(r.err, c.err) << test_cases::describe(c.args);
    }
  }
}

// The kernel passes arguments (strings and pointers) up to a quarter of
// the stack limit, and never more than 6 MiB.  Runs get exactly 8 MiB, the
// usual limit, unless a test asks for the largest vectors of all.
constexpr rlim_t usual_stack_limit = 8 << 20;
constexpr rlim_t large_stack_limit = 64 << 20;

struct huge_vector {
  explicit huge_vector(rlim_t stack = usual_stack_limit) : stack_limit(stack) {}
  rlim_t stack_limit;
  std::vector<std::string> args;
  std::size_t bytes = 0;
  void add(const std::string &token) {
    args.push_back(token);
    bytes += token.size() + 1 + sizeof(char *);
  }
  // Nine tenths of what the kernel accepts leaves room for the environment.
  bool full(std::size_t reserve) const {
    std::size_t limit = std::min<std::size_t>(stack_limit / 4, 6 << 20);
    return bytes + reserve >= limit / 10 * 9;
  }
};

// "(" x "-a" repeated, then y and as many ")": nested once per three
// tokens, the deepest nesting the grammar allows.
huge_vector nested_conjunction(const std::string &innermost, rlim_t stack = usual_stack_limit) {
  huge_vector v(stack);
  std::size_t depth = 0;
  while (!v.full(depth * 10 + 64)) {
    v.add("(");
    v.add("x");
    v.add("-a");
    ++depth;
  }
  v.add(innermost);
  for (std::size_t i = 0; i < depth; ++i) v.add(")");
  return v;
}

// "!" "(" repeated around x: negated and nested once per two tokens.
huge_vector nested_negation(std::size_t *depth_out) {
  huge_vector v;
  std::size_t depth = 0;
  while (!v.full(depth * 10 + 64)) {
    v.add("!");
    v.add("(");
    ++depth;
  }
  v.add("x");
  v.add("-a");
  v.add("y");
  for (std::size_t i = 0; i < depth; ++i) v.add(")");
  *depth_out = depth;
  return v;
}

testkit::run_result run_huge(const huge_vector &v) {
  testkit::run_spec spec;
  spec.in_child = [stack = v.stack_limit] {
    rlimit limit{stack, stack};
    if (setrlimit(RLIMIT_STACK, &limit) != 0) testkit::child_setup_failed("setrlimit RLIMIT_STACK");
  };
  spec.timeout_seconds = 120;
  return test_cases::run_test(v.args, spec);
}

void expect_huge(const huge_vector &v, int status, const std::string &err) {
  ASSERT_GT(v.args.size(), 100000u);
  testkit::run_result r = run_huge(v);
  EXPECT_EQ(r.signal, 0) << v.args.size() << " tokens";
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, status) << v.args.size() << " tokens";
  EXPECT_EQ(r.err, err);
}

TEST(TestHugeArgumentVectors, DeepParenthesesEvaluateCorrectly) {
  expect_huge(nested_conjunction("y"), 0, "");
  expect_huge(nested_conjunction(""), 1, "");
}

TEST(TestHugeArgumentVectors, LargestVectorsTheKernelPasses) {
  huge_vector v = nested_conjunction("y", large_stack_limit);
  ASSERT_GT(v.args.size(), 500000u);
  expect_huge(v, 0, "");
  huge_vector opens(large_stack_limit);
  while (!opens.full(64)) opens.add("(");
  testkit::run_result r = run_huge(opens);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  // A sanitizer build may note the size of the stack it leaves before the
  // message; the message is the last line.
  const std::string message = diagnostic("(: binary operator expected");
  ASSERT_GE(r.err.size(), message.size());
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
}

TEST(TestHugeArgumentVectors, NoMemoryForTheDeepStackIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build cannot start with its address space limited";
#endif
  // The stack for a deep expression is reserved in proportion to its
  // tokens; where the address space does not allow it, the program says so
  // and ends with status 2 instead of crashing.
  huge_vector v = nested_conjunction("y");
  testkit::run_spec spec;
  spec.in_child = [] {
    rlimit stack{usual_stack_limit, usual_stack_limit};
    rlimit address_space{48 << 20, 48 << 20};
    if (setrlimit(RLIMIT_STACK, &stack) != 0) testkit::child_setup_failed("setrlimit RLIMIT_STACK");
    if (setrlimit(RLIMIT_AS, &address_space) != 0)
      testkit::child_setup_failed("setrlimit RLIMIT_AS");
  };
  testkit::run_result r = test_cases::run_test(v.args, spec);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, diagnostic("memory exhausted"));
}

TEST(TestHugeArgumentVectors, DeepNegationsEvaluateCorrectly) {
  std::size_t depth = 0;
  huge_vector v = nested_negation(&depth);
  expect_huge(v, depth % 2 == 0 ? 0 : 1, "");
  // One level fewer flips the result.
  v.args.erase(v.args.begin(), v.args.begin() + 2);
  v.args.pop_back();
  expect_huge(v, depth % 2 == 0 ? 1 : 0, "");
}

TEST(TestHugeArgumentVectors, DeepSyntaxErrorsAreReported) {
  huge_vector unclosed = nested_conjunction("y");
  unclosed.args.pop_back();
  expect_huge(unclosed, 2, diagnostic("')' expected"));
  huge_vector trailing = nested_conjunction("y");
  trailing.add("z");
  expect_huge(trailing, 2, diagnostic("too many arguments"));
  huge_vector bad_innermost = nested_conjunction("-q");
  expect_huge(bad_innermost, 2, diagnostic("-q: unary operator expected"));
}

TEST(TestHugeArgumentVectors, LongChains) {
  huge_vector ors, ands, nots, opens;
  while (!ors.full(64)) {
    ors.add("");
    ors.add("-o");
  }
  ors.add("x");
  while (!ands.full(64)) {
    ands.add("x");
    ands.add("-a");
  }
  ands.add("");
  while (!nots.full(64)) nots.add("!");
  nots.add("");
  while (!opens.full(64)) opens.add("(");
  expect_huge(ors, 0, "");
  expect_huge(ands, 1, "");
  expect_huge(nots, nots.args.size() % 2 == 0 ? 0 : 1, "");
  // Bare parentheses nest no deeper than three before the inner length
  // rule meets a three-token expression it cannot read.
  expect_huge(opens, 2, diagnostic("(: binary operator expected"));
}

}  // namespace
