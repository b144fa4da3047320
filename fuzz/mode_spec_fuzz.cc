// compile_mode_spec and apply_mode_steps on any text, options, umask and
// starting mode, checked against a direct reading of the rules of mode
// specifications that interprets the text without compiling it first.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "modes/mode_spec.h"

namespace {

// One clause of the reference reading. For a copying clause, bits starts as the unclipped source
// class (0700, 0070 or 0007) and is cut to scope only on application; otherwise bits already lies
// within scope.
struct step {
  char action;
  bool conditional = false;
  bool copy = false;
  mode_t scope;
  mode_t bits = 0;
};

// Writes *value only on success, so a false return sends the caller on to the symbolic reading
// with nothing set.
bool octal(const std::string &text, mode_t *value) {
  // The whole text in base 8 after optional white space and sign; what the
  // unsigned conversion accepts.  Anything else is left to the symbolic
  // reading.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return false;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '7') return false;
    v = v * 8 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, so v stays below 2^32 before the next multiplication by 8 and
    // cannot wrap in 64 bits.
    if (v > 0xffffffffull) return false;  // overflow: not an octal mode
  }
  *value = static_cast<mode_t>(v);
  return true;
}

// false: invalid.
bool reference_compile(const std::string &text, int options, mode_t mask,
                       std::vector<step> *steps) {
  mode_t value;
  if (octal(text, &value)) {
    // A number that parses but exceeds 07777, such as 10000, is invalid outright and never retried
    // as symbolic text.
    if (value & ~07777) return false;
    steps->push_back({'=', false, false, 07777, value});
    return true;
  }
  std::size_t i = 0;
  // Reading past the end yields a zero byte, which matches no letter, so the scanning loops below
  // stop without bounds checks.
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  for (;;) {
    mode_t who = 0;
    for (;; ++i) {
      char c = at(i);
      if (c == 'u')
        who |= 04700;
      else if (c == 'g')
        who |= 02070;
      else if (c == 'o')
        who |= 01007;
      else if (c == 'a')
        who |= 07777;
      else
        break;
    }
    const bool options_apply = who == 0;
    const mode_t base = options_apply ? 07777 : who;
    while (at(i) == '+' || at(i) == '-' || at(i) == '=') {
      char op = at(i++);
      // Clears everything first, because the next step's scope leaves out the umask bits. With
      // umask 022, "=rw" has scope 07755 and bits 0644; without this step, mode 0777 would keep
      // its 022 and end as 0666 instead of 0644.
      if (options_apply && op == '=' && (options & UMASK_ON_SET))
        steps->push_back({'=', false, false, 07777, 0});
      int bit = op == '=' ? UMASK_ON_SET : op == '+' ? UMASK_ON_ADD : UMASK_ON_REMOVE;
      mode_t scope = base;
      if (options_apply && (options & bit)) scope &= ~mask;
      step s{op, false, false, scope, 0};
      for (;; ++i) {
        char c = at(i);
        if (c == 'r')
          s.bits |= scope & 0444;
        else if (c == 'w')
          s.bits |= scope & 0222;
        else if (c == 'x')
          s.bits |= scope & 0111;
        else if (c == 'X') {
          s.conditional = true;
          s.bits |= scope & 0111;
        } else if (c == 's')
          s.bits |= scope & 06000;
        else if (c == 't')
          s.bits |= scope & 01000;
        else if (c == 'u' || c == 'g' || c == 'o') {
          // Tests the bits gathered, not the letters seen: "g+ru" fails, but in "u+tg" the t adds
          // nothing within scope 04700, so g is still accepted.
          if (s.bits != 0) return false;
          s.bits = c == 'u' ? 0700 : c == 'g' ? 0070 : 0007;
          s.copy = true;
        } else
          break;
      }
      steps->push_back(s);
    }
    if (at(i) == ',') {
      ++i;
      continue;
    }
    if (i != text.size()) return false;  // another character, or a zero byte
    break;
  }
  // Text without any operator, such as "u", "," or nothing, is invalid, while a trailing comma
  // after a real clause is accepted.
  return !steps->empty();
}

// Runs the steps in order, each on the mode left by the one before. The file type is read from
// old_mode and dropped from the result.
mode_t reference_apply(mode_t old_mode, const std::vector<step> &steps) {
  mode_t current = old_mode & 07777;
  for (const step &s : steps) {
    mode_t value;
    if (s.copy) {
      // Spreads each permission found in the source class over all three classes, then cuts to
      // scope. For "g=u" on 0640, taken is 0600, value grows to 0666 and is cut to 0060, giving
      // 0660.
      mode_t taken = current & s.bits;
      mode_t from = (s.bits & 0700) ? 0700 : (s.bits & 0070) ? 0070 : (s.bits & 0007) ? 0007 : 0;
      value = taken;
      if (taken & from & 0444) value |= 0444;
      if (taken & from & 0222) value |= 0222;
      if (taken & from & 0111) value |= 0111;
      value &= s.scope;
    } else {
      value = s.bits;
      // X looks at the current mode, so in "u+x,g+X" the first clause already satisfies the
      // second.
      if (s.conditional && !S_ISDIR(old_mode) && (current & 0111) == 0) value &= ~0111;
    }
    if (s.action == '+')
      current |= value;
    else if (s.action == '-')
      current &= ~value;
    else
      current = (current & ~s.scope) | value;
  }
  return current;
}

}  // namespace

// Compares the two sides in stages: validity, then the compiled steps field by field, then the
// final mode, so that a wrong step is caught even where the resulting mode would agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  const int options = static_cast<int>(in.choice(8));
  const mode_t mask = (in.byte() << 8 | in.byte()) & 0777;
  mode_t old_mode = (in.byte() << 8 | in.byte()) & 07777;
  static const mode_t types[] = {S_IFREG, S_IFDIR, S_IFLNK, 0};
  old_mode |= types[in.choice(4)];
  const std::string text = in.rest();
  // The text as the program sees it: up to its first zero byte.
  const std::string spec = text.substr(0, text.find('\0'));

  // Set before compiling, since the compiler takes the mask from the process while the reference
  // gets it as an argument.
  umask(mask);
  mode_step *list = compile_mode_spec(text.c_str(), options);
  FUZZ_CHECK(list != SPEC_NO_MEMORY);
  std::vector<step> want;
  const bool valid = reference_compile(spec, options, mask, &want);
  FUZZ_CHECK((list != SPEC_INVALID) == valid);
  // Compiling must not change the umask it reads.
  FUZZ_CHECK(umask(mask) == mask);
  if (list == SPEC_INVALID) return 0;

  std::size_t count = 0;
  for (const mode_step *s = list; s != nullptr; s = s->link) {
    // Guards the index into want against a longer list; the count check after the loop catches a
    // shorter one.
    FUZZ_CHECK(count < want.size());
    const step &w = want[count++];
    FUZZ_CHECK(s->action == w.action);
    FUZZ_CHECK(s->scope == w.scope);
    FUZZ_CHECK(s->bits == w.bits);
    FUZZ_CHECK(((s->modifiers & COPY_CLASS) != 0) == w.copy);
    FUZZ_CHECK(((s->modifiers & CONDITIONAL_EXEC) != 0) == w.conditional);
  }
  FUZZ_CHECK(count == want.size());

  const mode_t result = apply_mode_steps(old_mode, list);
  FUZZ_CHECK((result & ~07777) == 0);
  FUZZ_CHECK(result == reference_apply(old_mode, want));
  release_mode_steps(list);
  return 0;
}
