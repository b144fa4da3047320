// The rules by argument count, the grammar of "!", "-a", "-o" and
// parentheses, and the exact text of every syntax error.
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/test_program_cases.h"

namespace {

using test_cases::expect_outcomes;
using test_cases::fails;
using test_cases::is_false;
using test_cases::is_true;

TEST(TestArgumentCount, NoTokensIsFalse) {
  expect_outcomes({is_false({})});
}

// With a single token only its length counts, so operators, parentheses and option-like words are
// all plain strings here.
TEST(TestArgumentCount, OneTokenIsTrueWhenNotEmpty) {
  expect_outcomes({
      is_false({""}),
      is_true({"x"}),
      is_true({" "}),
      is_true({"-n"}),
      is_true({"-z"}),
      is_true({"-f"}),
      is_true({"-t"}),
      is_true({"-l"}),
      is_true({"-a"}),
      is_true({"-o"}),
      is_true({"-"}),
      is_true({"--"}),
      is_true({"-q"}),
      is_true({"!"}),
      is_true({"("}),
      is_true({")"}),
      is_true({"="}),
      is_true({"]"}),
      // No options: these are ordinary non-empty strings and print nothing.
      is_true({"--help"}),
      is_true({"--version"}),
  });
}

// "!" negates the one-token rule: in "! !" the second "!" is a non-empty string, hence true, and
// the result is false. A dash with exactly one more character is taken for a unary operator, so an
// unknown one such as "-q" or "--" is named in the error; "-", "-nn" and "--help" do not have that
// form and get the general message.
TEST(TestArgumentCount, TwoTokens) {
  expect_outcomes({
      is_true({"!", ""}),
      is_false({"!", "x"}),
      is_false({"!", "!"}),
      is_true({"-n", "x"}),
      is_false({"-n", ""}),
      is_true({"-z", ""}),
      is_false({"-z", "x"}),
      fails({"x", "y"}, "argument expected"),
      fails({"(", ")"}, "argument expected"),
      fails({"(", "x"}, "argument expected"),
      fails({"x", ")"}, "argument expected"),
      fails({"-", "x"}, "argument expected"),
      fails({"-nn", "x"}, "argument expected"),
      fails({"--help", "x"}, "argument expected"),
      fails({"", ""}, "argument expected"),
      fails({"-q", "x"}, "-q: unary operator expected"),
      fails({"--", "x"}, "--: unary operator expected"),
      fails({"-l", "abc"}, "-l: unary operator expected"),
      fails({"-E", "x"}, "-E: unary operator expected"),
  });
}

// A binary operator in the middle is looked for first, then a leading "!", then a pair of
// parentheses. So "( = )" compares two different strings and is false, while "( ( )" has no
// operator in the middle and tests the inner "(" as a string. "! x y" negates the two-token
// expression "x y" and therefore reports that rule's error.
TEST(TestArgumentCount, ThreeTokens) {
  expect_outcomes({
      is_true({"x", "=", "x"}),
      // The binary rule comes before "!" and parentheses.
      is_false({"!", "=", "x"}),
      is_true({"!", "=", "!"}),
      is_false({"(", "=", ")"}),
      is_true({"(", "!=", ")"}),
      is_true({"-f", "=", "-f"}),
      is_false({"!", "-n", "x"}),
      is_true({"!", "-z", "x"}),
      is_true({"!", "!", "x"}),
      is_false({"!", "!", ""}),
      is_true({"(", "x", ")"}),
      is_false({"(", "", ")"}),
      is_true({"(", "(", ")"}),
      is_true({"x", "-a", "y"}),
      is_false({"x", "-a", ""}),
      is_true({"", "-o", "x"}),
      is_false({"", "-o", ""}),
      fails({"x", "y", "z"}, "y: binary operator expected"),
      fails({"(", "x", "y"}, "x: binary operator expected"),
      fails({"-n", "x", "y"}, "x: binary operator expected"),
      fails({"x", "==", "x"}, "==: binary operator expected"),
      fails({"a", "<", "b"}, "<: binary operator expected"),
      fails({"!", "x", "y"}, "argument expected"),
      fails({"!", "-q", "y"}, "-q: unary operator expected"),
      fails({"x", "-a", "-q"}, "-q: unary operator expected"),
      fails({"x", "-a", "!"}, "argument expected"),
      fails({"x", "-o", "("}, "argument expected"),
  });
}

// A leading "!" hands the other three tokens to the three-token rule, and an outer pair of
// parentheses hands the inner two to the two-token rule. In "( x ) )" those inner tokens are "x
// )", which gives "argument expected". "( x ) y" does not end in ")", so the group is complete
// after three tokens and y is left over.
TEST(TestArgumentCount, FourTokens) {
  expect_outcomes({
      is_false({"!", "x", "=", "x"}),
      is_true({"!", "x", "=", "y"}),
      is_false({"!", "!", "!", "x"}),
      is_true({"!", "!", "!", ""}),
      is_true({"(", "-n", "x", ")"}),
      is_true({"(", "!", "", ")"}),
      is_false({"(", "!", "x", ")"}),
      fails({"(", "x", ")", ")"}, "argument expected"),
      fails({"!", "!", "x", "y"}, "argument expected"),
      fails({"a", "=", "b", "c"}, "too many arguments"),
      fails({"(", "x", ")", "y"}, "too many arguments"),
      fails({"x", "-a", "y", "-o"}, "argument expected"),
      // A final "]" is an ordinary token.
      fails({"x", "=", "x", "]"}, "too many arguments"),
  });
}

TEST(TestGrammar, NegationRuns) {
  // In a run of "!" each pair cancels: three before "" give true and four give false. A run that
  // reaches the end has nothing to negate and is an error. In the four-token case, "" AND "" is
  // false and its negation true, whereas negating only the first "" would leave true AND "", which
  // is false.
  expect_outcomes({
      is_true({"!", "!", "x", "-a", "y"}),
      is_true({"!", "!", "!", "", "-a", "y"}),
      is_false({"!", "!", "!", "!", "", "-a", "y"}),
      // "!" binds tighter than "-a": (!"") AND "" AND x.
      is_false({"!", "", "-a", "", "-a", "x"}),
      // ... except in the four-token rule, where a leading "!" negates the
      // three-token expression after it.
      is_true({"!", "", "-a", ""}),
      is_false({"!", "x", "-a", "y"}),
      is_true({"x", "-a", "!", "", "-a", "!", "!", "y"}),
      fails({"x", "-a", "!", "!", "!"}, "argument expected"),
  });
}

// The last case differs from its form without parentheses: (x OR "") AND "" is false, but x OR (""
// AND "") would be true.
TEST(TestGrammar, AndBindsTighterThanOr) {
  expect_outcomes({
      // x OR ("" AND ""): true; read left to right it would be false.
      is_true({"x", "-o", "", "-a", ""}),
      is_true({"", "-a", "x", "-o", "x"}),
      is_false({"", "-a", "x", "-o", "", "-a", "x"}),
      is_true({"", "-o", "", "-o", "", "-o", "x"}),
      is_false({"x", "-a", "x", "-a", "x", "-a", ""}),
      is_true({"(", "x", "-o", "", ")", "-a", "x"}),
      is_false({"(", "x", "-o", "", ")", "-a", ""}),
  });
}

// In these cases the left side often settles the result already, yet an error on the right must
// still be reported. This covers failed number conversions as well as unknown operators, so
// skipping the right side as a shortcut would break the test.
TEST(TestGrammar, BothOperandsAreAlwaysParsed) {
  expect_outcomes({
      fails({"", "-a", "-q", "z"}, "-q: unary operator expected"),
      fails({"x", "-o", "-q", "z"}, "-q: unary operator expected"),
      fails({"", "-a", "-t", "x"}, "after -t: integer expression expected"),
      fails({"x", "-o", "-t", "x"}, "after -t: integer expression expected"),
      fails({"", "-a", "1", "-eq", "x"}, "after -eq: integer expression expected"),
      fails({"", "-a", "x", "-a", "-q", "-o", "x"}, "-q: unary operator expected"),
  });
}

TEST(TestGrammar, Parentheses) {
  // In "( ( x ) )" the nearest ")" leaves "( x" as the body, which fails as two tokens. In "( ( (
  // x ) ) )" the body is "( ( x", whose middle "(" is reported as a missing binary operator. An
  // error ending in "found" names the token that stands where ")" was due; without that part the
  // tokens had run out. In "( x -a ( y -o z )" the only ")" closes the inner group.
  expect_outcomes({
      is_true({"(", "x", "=", "x", ")"}),
      is_false({"(", "x", "=", "y", ")"}),
      is_true({"(", ")", ")"}),
      is_true({"(", "x", ")", "-a", "(", "y", ")"}),
      is_false({"(", "x", ")", "-a", "(", "", ")"}),
      is_true({"(", "", ")", "-o", "(", "y", ")"}),
      is_true({"!", "(", "", ")", "-a", "x"}),
      is_true({"(", "-l", "abc", "-eq", "3", ")"}),
      is_true({"(", "x", "-a", "(", "y", "-o", "", ")", ")"}),
      is_false({"(", "!", "(", "x", "-a", "y", ")", ")", "-o", ""}),
      // The inner length is chosen from the nearest ")" within four places,
      // so a parenthesis directly inside another around a one-word body is
      // read as a two- or three-token expression.
      fails({"(", "(", "x", ")", ")"}, "argument expected"),
      fails({"(", "!", "(", "x", ")", ")"}, "argument expected"),
      fails({"(", "(", "(", "x", ")", ")", ")"}, "(: binary operator expected"),
      fails({"x", "-a", "(", "y"}, "')' expected"),
      fails({"(", "x", "-a", "y"}, "')' expected"),
      fails({"x", "-a", "("}, "argument expected"),
      fails({"x", "-a", "x", "-a", "("}, "argument expected"),
      fails({"(", "a", "b", "c", "d", "e", ")"}, "')' expected, found b"),
      fails({"(", "a", "=", "b", "c", ")", "-a", "z"}, "')' expected, found c"),
      fails({"(", "x", "-a", "y", "z", ")"}, "')' expected, found z"),
      fails({"(", "x", "-a", "(", "y", "-o", "z", ")"}, "')' expected"),
  });
}

// "-l" gives the length of the next word as an operand of a numeric comparison: "abc" counts as 3
// and equals it, "ab" counts as 2 and does not. With no comparison after the word, "-l" is treated
// as an unknown unary operator.
TEST(TestGrammar, LengthFormAndUnaryTermsInLongerExpressions) {
  expect_outcomes({
      is_true({"-l", "abc", "-eq", "3", "-a", "x"}),
      is_false({"x", "-a", "-l", "ab", "-eq", "3"}),
      is_true({"-n", "x", "-a", "-z", ""}),
      // A unary-looking word followed by a binary operator is a string.
      is_true({"-f", "=", "-f", "-a", "x"}),
      is_true({"x", "-a", "-n", "=", "-n"}),
      // "-" and longer dash words are bare strings here.
      is_true({"-", "-a", "--help"}),
      fails({"x", "-a", "-l", "abc"}, "-l: unary operator expected"),
      fails({"x", "-a", "-q", "-o", "y"}, "-q: unary operator expected"),
      fails({"x", "-a", "-n"}, "argument expected"),
      fails({"x", "-a", "y", "-a", "-n"}, "argument expected"),
  });
}

// The prefix of a message is argv[0] exactly as passed: a directory part is kept, and an empty
// name leaves just ": ". Errors give status 2 and print nothing on standard output.
TEST(TestDiagnostics, NameTheProgramAsInvoked) {
  struct name_case {
    std::string argv0;
    std::vector<std::string> args;
    std::string err;
  };
  const name_case cases[] = {
      {"[", {"x", "]"}, "[: argument expected\n"},
      {"/some/where/test", {"x", "y", "z"}, "/some/where/test: y: binary operator expected\n"},
      {"./t", {"(", "x"}, "./t: argument expected\n"},
      {"", {"a", "=", "b", "c"}, ": too many arguments\n"},
  };
  for (const auto &c : cases) {
    testkit::run_spec spec;
    // argv[0] is set apart from the path that is executed, so the same program can run under any
    // name.
    spec.argv = {c.argv0};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    testkit::run_result r = testkit::run(testkit::program_path("test"), spec);
    EXPECT_EQ(r.status, 2) << c.argv0;
    EXPECT_EQ(r.err, c.err) << c.argv0;
    EXPECT_EQ(r.out, "") << c.argv0;
  }
}

TEST(TestDiagnostics, ProgramNameDoesNotChangeTheExpression) {
  // Under any name every argument is part of the expression; "]" stays
  // an ordinary operand.
  testkit::run_spec spec;
  // If the final "]" were dropped because of the name "[", only "] =" would remain and fail as two
  // tokens. Status 0 shows that all three tokens were compared.
  spec.argv = {"[", "]", "=", "]"};
  testkit::run_result r = testkit::run(testkit::program_path("test"), spec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
