#include "modes/mode_spec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/in_child.h"

namespace {

// Sets the umask for a test and puts the old one back.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : old_(umask(mask)) {}
  ~scoped_umask() { umask(old_); }

 private:
  mode_t old_;
};

mode_step_list compile(const std::string &text, int options = 0) {
  mode_step *list = compile_mode_spec(text.c_str(), options);
  EXPECT_NE(list, SPEC_NO_MEMORY) << text;
  if (list == SPEC_NO_MEMORY) return nullptr;
  return mode_step_list(list);
}

std::vector<const mode_step *> steps_of(const mode_step_list &list) {
  std::vector<const mode_step *> steps;
  for (const mode_step *s = list.get(); s != nullptr; s = s->link) steps.push_back(s);
  return steps;
}

TEST(ModeSpecOctal, CompilesToOneSetStepOverAllBits) {
  struct case_ {
    const char *text;
    mode_t bits;
  } cases[] = {
      {"755", 0755}, {"0755", 0755},  {"00755", 0755}, {"07777", 07777},
      {"0", 0},      {"4755", 04755}, {"1", 01},
  };
  for (const auto &c : cases) {
    auto list = compile(c.text);
    ASSERT_NE(list, nullptr) << c.text;
    auto steps = steps_of(list);
    ASSERT_EQ(steps.size(), 1u) << c.text;
    EXPECT_EQ(steps[0]->action, '=') << c.text;
    EXPECT_EQ(steps[0]->scope, 07777u) << c.text;
    EXPECT_EQ(steps[0]->bits, c.bits) << c.text;
    EXPECT_EQ(steps[0]->modifiers, 0) << c.text;
    // Set over every bit: the old mode, type included, does not matter.
    EXPECT_EQ(apply_mode_steps(S_IFDIR | 07777, list.get()), c.bits) << c.text;
    EXPECT_EQ(apply_mode_steps(S_IFREG, list.get()), c.bits) << c.text;
  }
}

TEST(ModeSpecOctal, OctalOptionsDoNotApply) {
  scoped_umask mask(077);
  auto list = compile("755", UMASK_ON_SET | UMASK_ON_ADD | UMASK_ON_REMOVE);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(apply_mode_steps(0, list.get()), 0755u);
}

TEST(ModeSpecInvalid, MalformedTextsAreRejected) {
  const char *texts[] = {
      "010000",       // above 07777
      "77777777777",  // does not fit 32 bits
      "8",
      "758",
      "0x1ff",
      "7u",  // not wholly octal, and a digit starts no clause
      "-0",  // the minus of an operator, then a digit
      "",
      ",",
      ",,",
      "u",
      "ugoa",
      "u,g",  // no operation at all
      "u+y",
      "u+x;",
      "a=rwxq",
      "u=r x",
      " u+r",
      "u+r\n",
      "+r ",
      "u+rg",  // a copy letter after r
      "u+gu",
      "g=uo",
      "+xo",  // a copy letter after other bits
      "u+r,y",
      "u+r,7",
      "ux+r",
  };
  for (const char *text : texts) {
    mode_step *list = compile_mode_spec(text, 0);
    EXPECT_EQ(list, SPEC_INVALID) << '"' << text << '"';
    release_mode_steps(list == SPEC_NO_MEMORY ? nullptr : list);
  }
}

TEST(ModeSpecSymbolic, AcceptedEdgesOfTheGrammar) {
  const char *texts[] = {
      "u+x,", "u+x,g", "u+x+r", "=",        "+",   "-",           "=+-",
      "u+gr", "o+su",  ",u+x",  "u+r,,g+w", "a=,", "ugoa-rwxXst", "g=u-w",
  };
  for (const char *text : texts) EXPECT_NE(compile(text), nullptr) << '"' << text << '"';
}

struct apply_case {
  const char *text;
  int options;
  mode_t mask;
  mode_t old_mode;
  mode_t expected;
};

TEST(ModeSpecSymbolic, AppliedToModes) {
  const apply_case cases[] = {
      // Relative to the empty mode, as install uses it.
      {"u+x", 0, 0, 0, 0100},
      {"a=rwx,g-w", 0, 0, 0, 0757},
      {"a=rX", 0, 0, 0, 0444},
      {"u=rw,go=r", 0, 0, 0, 0644},
      {"ug+rx", 0, 0, 0, 0550},
      {"u+x+r", 0, 0, 0, 0500},
      {"u+x,g", 0, 0, 0, 0100},
      {"u=rwx,g=u-w,o=", 0, 0, 0, 0750},
      // A lone operator.
      {"=", 0, 0, 0777, 0},
      {"=", 0, 0, S_IFREG | 07777, 0},
      {"+", 0, 0, 0644, 0644},
      {"-", 0, 0, 0644, 0644},
      // Special bits come only with the classes that carry them.
      {"u+s", 0, 0, 0, 04000},
      {"g+s", 0, 0, 0, 02000},
      {"o+t", 0, 0, 0, 01000},
      {"a+t", 0, 0, 0, 01000},
      {"o+s", 0, 0, 0, 0},
      {"u+t", 0, 0, 0, 0},
      {"+s", 0, 0, 0, 06000},
      {"a-s", 0, 0, 07777, 01777},
      {"u=", 0, 0, 07777, 03077},
      // Copy letters.
      {"g=u", 0, 0, 0750, 0770},
      {"o=g", 0, 0, 0750, 0755},
      {"u=o", 0, 0, 0751, 0151},
      {"g+u", 0, 0, 04700, 04770},  // the special bit is not copied
      {"go=u", 0, 0, 0600, 0666},
      {"a=r,u+w,g=u", 0, 0, 0, 0664},  // copies what the earlier steps set
      {"o-g", 0, 0, 0757, 0752},
      // Removing.
      {"a-x", 0, 0, 0777, 0666},
      {"go-rwx", 0, 0, 0777, 0700},
      // Type bits of the old mode are dropped.
      {"u+x", 0, 0, S_IFREG | 0644, 0744},
      {"644", 0, 0, S_IFDIR | 07777, 0644},
      // X: directories, or files with some execute bit already.
      {"a+X", 0, 0, S_IFDIR, 0111},
      {"a+X", 0, 0, S_IFREG | 0644, 0644},
      {"a+X", 0, 0, S_IFREG | 0744, 0755},
      {"a+X", 0, 0, S_IFREG | 0645, 0755},
      {"a+X", 0, 0, 0644, 0644},  // no type at all is not a directory
      {"+X", 0, 0, S_IFDIR | 0600, 0711},
      {"a-X", 0, 0, S_IFREG | 0755, 0644},
      {"a-X", 0, 0, S_IFREG | 0644, 0644},
      {"a=X", 0, 0, S_IFDIR | 0777, 0111},
      // The umask options limit only operators without who letters.
      {"=rw", UMASK_ON_SET, 022, 0777, 0644},
      {"=rw", 0, 022, 0777, 0666},
      {"=", UMASK_ON_SET, 022, 0777, 0},
      {"+rwx", UMASK_ON_ADD, 027, 0, 0750},
      {"+rwx", UMASK_ON_SET | UMASK_ON_REMOVE, 027, 0, 0777},
      {"a+rwx", UMASK_ON_ADD, 027, 0, 0777},
      {"-rwx", UMASK_ON_REMOVE, 022, 0777, 0022},
      {"-rwx", UMASK_ON_ADD, 022, 0777, 0},
      {"u=rwx,+w", UMASK_ON_ADD, 022, 0, 0700 | 0200},
  };
  for (const auto &c : cases) {
    scoped_umask mask(c.mask);
    auto list = compile(c.text, c.options);
    ASSERT_NE(list, nullptr) << c.text;
    EXPECT_EQ(apply_mode_steps(c.old_mode, list.get()), c.expected)
        << '"' << c.text << "\" options " << c.options << " umask 0" << std::oct << c.mask
        << " on 0" << c.old_mode;
  }
}

TEST(ModeSpecSymbolic, UmaskOnSetClearsEverythingFirst) {
  scoped_umask mask(022);
  auto list = compile("=rw", UMASK_ON_SET);
  auto steps = steps_of(list);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]->action, '=');
  EXPECT_EQ(steps[0]->scope, 07777u);
  EXPECT_EQ(steps[0]->bits, 0u);
  EXPECT_EQ(steps[1]->action, '=');
  EXPECT_EQ(steps[1]->scope, 07755u);
  EXPECT_EQ(steps[1]->bits, 0644u);
}

TEST(ModeSpecSymbolic, StepsFollowTheTextInOrder) {
  auto list = compile("u+x+r,g-w,o=g");
  auto steps = steps_of(list);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0]->action, '+');
  EXPECT_EQ(steps[0]->bits, 0100u);
  EXPECT_EQ(steps[1]->action, '+');
  EXPECT_EQ(steps[1]->bits, 0400u);
  EXPECT_EQ(steps[2]->action, '-');
  EXPECT_EQ(steps[2]->scope, 02070u);
  EXPECT_EQ(steps[3]->action, '=');
  EXPECT_EQ(steps[3]->modifiers, COPY_CLASS);
  EXPECT_EQ(steps[3]->bits, 0070u);
  EXPECT_EQ(steps[3]->link, nullptr);
}

TEST(ModeSpecSymbolic, CompilingLeavesTheUmaskAlone) {
  scoped_umask mask(0027);
  auto list = compile("=rwx,+x,-w", UMASK_ON_SET | UMASK_ON_ADD | UMASK_ON_REMOVE);
  mode_t now = umask(0027);
  EXPECT_EQ(now, 0027u);
}

TEST(ModeSpecSymbolic, VeryLongSpecificationsCompileAndRelease) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "u+r,g-w+x,";
  auto list = compile(text);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(steps_of(list).size(), 300000u);
  EXPECT_EQ(apply_mode_steps(0, list.get()), 0410u);

  std::string who_only(1 << 20, 'u');
  EXPECT_EQ(compile_mode_spec(who_only.c_str(), 0), SPEC_INVALID);
  std::string bad = text + "u+q";
  EXPECT_EQ(compile_mode_spec(bad.c_str(), 0), SPEC_INVALID);
}

// Every text of up to five characters from a small alphabet, checked against
// the grammar written as a regular expression.  With no s or t letters and
// no options every permission letter adds bits, so the only context rule,
// "a copy letter must come first", is expressible.
TEST(ModeSpecSymbolic, AllShortTextsMatchTheGrammar) {
  static const std::string alphabet = "uag+-=rx,7 ";
  const std::regex symbolic("([uag]*([-+=][ug]?[rx]*)*)(,[uag]*([-+=][ug]?[rx]*)*)*");
  const std::regex has_operator(".*[-+=].*");
  const std::regex octal(" *\\+?[0-7]+");

  std::vector<std::string> texts = {""};
  for (std::size_t begin = 0, length = 0; length < 5; ++length) {
    std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  for (const auto &text : texts) {
    bool want;
    if (std::regex_match(text, octal))
      want = std::strtoul(text.c_str(), nullptr, 8) <= 07777;
    else
      want = std::regex_match(text, symbolic) && std::regex_match(text, has_operator);
    mode_step *list = compile_mode_spec(text.c_str(), 0);
    ASSERT_NE(list, SPEC_NO_MEMORY) << '"' << text << '"';
    EXPECT_EQ(list != SPEC_INVALID, want) << '"' << text << '"';
    if (list != SPEC_INVALID) {
      EXPECT_EQ(apply_mode_steps(S_IFREG | 07777, list) & ~07777u, 0u);
    }
    release_mode_steps(list);
  }
}

TEST(ModeSpecSteps, NewSetStepAndAppend) {
  mode_step *head = nullptr, *tail = nullptr;
  mode_step *first = new_set_step(0640);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->action, '=');
  EXPECT_EQ(first->scope, 07777u);
  EXPECT_EQ(first->bits, 0640u);
  EXPECT_EQ(first->modifiers, 0);
  EXPECT_EQ(first->link, nullptr);
  append_step(&head, &tail, first);
  EXPECT_EQ(head, first);
  EXPECT_EQ(tail, first);
  mode_step *second = new_set_step(0755);
  append_step(&head, &tail, second);
  EXPECT_EQ(head, first);
  EXPECT_EQ(tail, second);
  EXPECT_EQ(first->link, second);
  EXPECT_EQ(apply_mode_steps(0, head), 0755u);
  release_mode_steps(head);
  release_mode_steps(nullptr);
  release_mode_steps(SPEC_NO_MEMORY);
}

TEST(ModeSpecSteps, NoStepsLeaveTheModeAsItWas) {
  EXPECT_EQ(apply_mode_steps(S_IFDIR | 02755, nullptr), 02755u);
}

#if !defined(__SANITIZE_ADDRESS__)
// Fills the heap of a child process under an address-space limit until a
// step no longer fits, then gives back exactly one step's worth.
TEST(ModeSpecMemory, ExhaustionIsAResultAndReleasesWhatWasBuilt) {
  auto child = testkit::run_in_child([] {
    long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) return 10;
      std::fclose(statm);
    }
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4 << 20);
    rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 11;

    void *held = nullptr;
    while (void *block = std::malloc(sizeof(mode_step))) {
      *static_cast<void **>(block) = held;
      held = block;
    }
    void *spare = held;
    held = *static_cast<void **>(spare);
    std::free(spare);

    // One step fits, the second does not: the first must be given back.
    if (compile_mode_spec("u+r,g+w", 0) != SPEC_NO_MEMORY) return 12;
    // Only possible when the first step was released.
    mode_step *octal = compile_mode_spec("644", 0);
    if (octal == SPEC_NO_MEMORY || octal == SPEC_INVALID) return 13;
    if (compile_mode_spec("=rw", 0) != SPEC_NO_MEMORY) return 14;
    if (new_set_step(0) != nullptr) return 15;
    release_mode_steps(octal);
    // With UMASK_ON_SET the clearing step fits and the operation does not.
    if (compile_mode_spec("=rw", UMASK_ON_SET) != SPEC_NO_MEMORY) return 16;
    if (compile_mode_spec("600", 0) == SPEC_NO_MEMORY) return 17;
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.err;
}
#endif

}  // namespace
