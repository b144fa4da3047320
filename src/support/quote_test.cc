#include "support/quote.h"

#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/allocation_faults.h"
#include "tests/fixtures.h"

using namespace std::string_literals;

// Short names must be quoted without touching the heap; the test-only
// allocator of this binary counts the calls.

namespace {

// Quotes `input` as a counted argument held in a block of exactly its size,
// so that a read past the end shows under the sanitizers.  Checks that
// measuring and writing agree, and that a terminated argument (when the
// input has no zero byte) quotes the same.
std::string quoted(int style, std::string_view input, const quote_settings *extra = nullptr) {
  quote_settings settings = extra != nullptr ? *extra : options_for_style(style);
  settings.style = style;
  std::unique_ptr<char[]> exact(new char[input.size() == 0 ? 1 : input.size()]);
  std::memcpy(exact.get(), input.data(), input.size());

  std::size_t measured = quote_into(nullptr, 0, exact.get(), input.size(), &settings);
  std::string out(measured + 1, '\x7f');
  std::size_t written = quote_into(out.data(), out.size(), exact.get(), input.size(), &settings);
  EXPECT_EQ(written, measured);
  EXPECT_EQ(out[measured], '\0') << "no terminator";
  out.resize(measured);

  if (input.find('\0') == std::string_view::npos) {
    std::string terminated(input);
    std::size_t length = quote_into(nullptr, 0, terminated.c_str(), QUOTE_TERMINATED, &settings);
    std::string again(length + 1, '\x7f');
    quote_into(again.data(), again.size(), terminated.c_str(), QUOTE_TERMINATED, &settings);
    again.resize(length);
    EXPECT_EQ(again, out) << "terminated and counted forms differ";
  }
  return out;
}

quote_settings with_extra(int style, std::string_view bytes) {
  quote_settings settings = options_for_style(style);
  for (unsigned char c : bytes) settings.extra_escapes[c / 32] |= 1u << (c % 32);
  return settings;
}

struct quote_case {
  int style;
  std::string input;
  std::string expected;
};

void check_cases(const std::vector<quote_case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(quote_style_names[c.style]) + " of \"" + c.input + "\"");
    EXPECT_EQ(quoted(c.style, c.input), c.expected);
  }
}

class QuotePosix : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr); }
};

class QuoteUtf8 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ASSERT_GT(MB_CUR_MAX, 1u);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(QuotePosix, LocaleStyle) {
  check_cases({
      {QUOTE_LOCALE, "abc", "`abc'"},
      {QUOTE_LOCALE, "", "`'"},
      {QUOTE_LOCALE, "it's", "`it\\'s'"},
      {QUOTE_LOCALE, "''", "`\\'\\''"},
      {QUOTE_LOCALE, "say \"hi\"", "`say \"hi\"'"},
      {QUOTE_LOCALE, "`grave", "``grave'"},
      {QUOTE_LOCALE, "a\tb\nc\\d", "`a\\tb\\nc\\\\d'"},
      {QUOTE_LOCALE, "\a\b\f\v\r", "`\\a\\b\\f\\v\\r'"},
      {QUOTE_LOCALE, "\001", "`\\001'"},
      {QUOTE_LOCALE, "\037\177", "`\\037\\177'"},
      {QUOTE_LOCALE, "\xc3\xa9", "`\\303\\251'"},
      {QUOTE_LOCALE, "\x80\xff", "`\\200\\377'"},
      {QUOTE_LOCALE, "a\0b"s, "`a\\000b'"},
      {QUOTE_LOCALE, "\0\0"s, "`\\000\\000'"},
      {QUOTE_LOCALE, "@home ~x #1 ?\?( $HOME", "`@home ~x #1 ?\?( $HOME'"},
      {QUOTE_LOCALE, "%+,-./:=]_{}|^<>;*&!", "`%+,-./:=]_{}|^<>;*&!'"},
  });
}

TEST_F(QuotePosix, CStyle) {
  check_cases({
      {QUOTE_C, "abc", "\"abc\""},
      {QUOTE_C, "", "\"\""},
      {QUOTE_C, "a\"b", "\"a\\\"b\""},
      {QUOTE_C, "it's", "\"it's\""},
      {QUOTE_C, "a\tb\\", "\"a\\tb\\\\\""},
      {QUOTE_C, "\xff", "\"\\377\""},
      // Trigraphs are broken up; near-misses and a cut-off one are not.
      {QUOTE_C, "?\?(", "\"?\\?(\""},
      {QUOTE_C, "?\?!?\?'?\?)?\?-?\?/?\?<?\?=?\?>", "\"?\\?!?\\?'?\\?)?\\?-?\\?/?\\?<?\\?=?\\?>\""},
      {QUOTE_C, "?\?\?)", "\"?\?\\?)\""},
      {QUOTE_C, "?\?x", "\"?\?x\""},
      {QUOTE_C, "?\?", "\"?\?\""},
      {QUOTE_C, "a?", "\"a?\""},
      {QUOTE_C, "?\?\0("s, "\"?\?\\000(\""},
  });
}

TEST_F(QuotePosix, EscapeAndLiteralStyles) {
  check_cases({
      {QUOTE_ESCAPE, "a b", "a b"},
      {QUOTE_ESCAPE, "it's \"x\"", "it's \"x\""},
      {QUOTE_ESCAPE, "a\tb\n", "a\\tb\\n"},
      {QUOTE_ESCAPE, "\x01\\", "\\001\\\\"},
      {QUOTE_ESCAPE, "?\?(", "?\?("},
      {QUOTE_ESCAPE, "", ""},
      {QUOTE_LITERAL, "a\tb\x01'\\\"\xff", "a\tb\x01'\\\"\xff"},
      {QUOTE_LITERAL, "a\0b"s, "a\0b"s},
      {QUOTE_LITERAL, "", ""},
  });
}

TEST_F(QuotePosix, ShellStyles) {
  check_cases({
      {QUOTE_SHELL, "abc", "abc"},
      {QUOTE_SHELL, "a%+,-./:=]_{}@Z9", "a%+,-./:=]_{}@Z9"},
      // Whatever the shell would interpret makes the whole name quoted.
      {QUOTE_SHELL, "a b", "'a b'"},
      {QUOTE_SHELL, "a'b", "'a'\\''b'"},
      {QUOTE_SHELL, "a\\b", "'a\\b'"},
      {QUOTE_SHELL, "a\tb", "'a\tb'"},
      {QUOTE_SHELL, "a\nb", "'a\nb'"},
      {QUOTE_SHELL, "x\r", "'x\r'"},
      {QUOTE_SHELL, "why?", "'why?'"},
      {QUOTE_SHELL, "*", "'*'"},
      {QUOTE_SHELL, "$HOME", "'$HOME'"},
      {QUOTE_SHELL, "a|b", "'a|b'"},
      {QUOTE_SHELL, "`cmd`", "'`cmd`'"},
      {QUOTE_SHELL, "x!", "'x!'"},
      {QUOTE_SHELL, "[a]", "'[a]'"},
      {QUOTE_SHELL, "a^b", "'a^b'"},
      {QUOTE_SHELL, "a;b&c", "'a;b&c'"},
      {QUOTE_SHELL, "<>", "'<>'"},
      {QUOTE_SHELL, "(x)", "'(x)'"},
      {QUOTE_SHELL, "\"", "'\"'"},
      // A comment or a home directory only where a word begins.
      {QUOTE_SHELL, "#x", "'#x'"},
      {QUOTE_SHELL, "x#", "x#"},
      {QUOTE_SHELL, "~u", "'~u'"},
      {QUOTE_SHELL, "u~", "u~"},
      // The restart comes late but still discards what was written.
      {QUOTE_SHELL, "long-prefix-then space", "'long-prefix-then space'"},
      // Control bytes other than tab, newline and return pass unchanged.
      {QUOTE_SHELL, "\x01\x7f", "\x01\x7f"},
      {QUOTE_SHELL, "a\0b"s, "a\0b"s},
      {QUOTE_SHELL, "", ""},

      {QUOTE_SHELL_ALWAYS, "abc", "'abc'"},
      {QUOTE_SHELL_ALWAYS, "", "''"},
      {QUOTE_SHELL_ALWAYS, "a'b", "'a'\\''b'"},
      {QUOTE_SHELL_ALWAYS, "''", "''\\'''\\'''"},
      {QUOTE_SHELL_ALWAYS, "a\\b\t\"", "'a\\b\t\"'"},
      {QUOTE_SHELL_ALWAYS, "#~", "'#~'"},
  });
}

TEST_F(QuotePosix, ClocaleWithoutTranslationUsesDoubleQuotes) {
  check_cases({
      {QUOTE_CLOCALE, "abc", "\"abc\""},
      {QUOTE_CLOCALE, "a\"b", "\"a\\\"b\""},
      {QUOTE_CLOCALE, "it's", "\"it's\""},
  });
  EXPECT_STREQ(locale_quote_mark("`", QUOTE_CLOCALE), "\"");
  EXPECT_STREQ(locale_quote_mark("'", QUOTE_CLOCALE), "\"");
  EXPECT_STREQ(locale_quote_mark("`", QUOTE_LOCALE), "`");
  EXPECT_STREQ(locale_quote_mark("'", QUOTE_LOCALE), "'");
}

TEST_F(QuotePosix, ExtraEscapes) {
  struct extra_case {
    int style;
    std::string extra;
    std::string input;
    std::string expected;
  };
  const std::vector<extra_case> cases = {
      {QUOTE_ESCAPE, "a ", "ab c", "\\ab\\ c"},
      {QUOTE_ESCAPE, "@", "@x", "\\@x"},
      // The closing mark gets one backslash, not a second one from the set.
      {QUOTE_LOCALE, "'", "it's", "`it\\'s'"},
      {QUOTE_C, "\"", "a\"", "\"a\\\"\""},
      {QUOTE_C, "?", "a?", "\"a\\?\""},
      // The last digit of an escaped zero byte counts as a written '0'.
      {QUOTE_LOCALE, "0", "\0"s, "`\\00\\0'"},
      {QUOTE_LOCALE, "0", "10", "`1\\0'"},
      // Escapes that are already escapes, and octal ones, are not doubled.
      {QUOTE_LOCALE, "\t\\\x01", "\t\\\x01", "`\\t\\\\\\001'"},
      // Without backslash escapes the set is not consulted.
      {QUOTE_LITERAL, "ab ", "ab c", "ab c"},
      {QUOTE_SHELL, "a", "abc", "abc"},
      {QUOTE_SHELL_ALWAYS, "a", "abc", "'abc'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(quote_style_names[c.style]) + " of \"" + c.input + "\"");
    quote_settings settings = with_extra(c.style, c.extra);
    EXPECT_EQ(quoted(c.style, c.input, &settings), c.expected);
  }
}

TEST_F(QuotePosix, BitLayoutOfTheExtraSet) {
  // Byte c is bit c % 32 of word c / 32: byte 'x' (120) is bit 24 of word 3.
  quote_settings settings = options_for_style(QUOTE_ESCAPE);
  settings.extra_escapes[3] = 1u << 24;
  EXPECT_EQ(quoted(QUOTE_ESCAPE, "wxy", &settings), "w\\xy");
}

TEST_F(QuoteUtf8, LocaleStyle) {
  check_cases({
      {QUOTE_LOCALE, "\xc3\xa9t\xc3\xa9", "`\xc3\xa9t\xc3\xa9'"},
      {QUOTE_LOCALE, "\xe2\x82\xac", "`\xe2\x82\xac'"},
      {QUOTE_LOCALE, "\xe6\x97\xa5\xe6\x9c\xac", "`\xe6\x97\xa5\xe6\x9c\xac'"},
      {QUOTE_LOCALE, "@", "`@'"},
      // Invalid: a lone byte, a stray continuation byte, an overlong form, a
      // surrogate, a sequence cut short by an ASCII letter.
      {QUOTE_LOCALE, "\xff", "`\\377'"},
      {QUOTE_LOCALE, "a\x80z", "`a\\200z'"},
      {QUOTE_LOCALE, "\xc0\x80", "`\\300\\200'"},
      {QUOTE_LOCALE, "\xed\xa0\x80", "`\\355\\240\\200'"},
      {QUOTE_LOCALE, "\xe2\x82x", "`\\342\\202x'"},
      // Incomplete at the end of the argument: every remaining byte escaped.
      {QUOTE_LOCALE, "a\xc3", "`a\\303'"},
      {QUOTE_LOCALE, "\xf0\x9f\x98", "`\\360\\237\\230'"},
      // A zero byte inside a counted argument ends no character.
      {QUOTE_LOCALE, "\xe2\x82\0z"s, "`\\342\\202\\000z'"},
      {QUOTE_LOCALE, "\xc3\xa9\0\xc3\xa9"s, "`\xc3\xa9\\000\xc3\xa9'"},
      // Control characters, in one byte and in two.
      {QUOTE_LOCALE, "\x01\x7f", "`\\001\\177'"},
      {QUOTE_LOCALE, "\xc2\x85", "`\\302\\205'"},
      {QUOTE_LOCALE, "it's", "`it\\'s'"},
      {QUOTE_LOCALE, "a\tb", "`a\\tb'"},

      {QUOTE_C, "\xc3\xa9\xff", "\"\xc3\xa9\\377\""},
      {QUOTE_ESCAPE, "\xc3\xa9\xc3", "\xc3\xa9\\303"},
      // The styles without escapes keep every byte, valid or not.
      {QUOTE_LITERAL, "\xc3\xa9\xff\xc3", "\xc3\xa9\xff\xc3"},
      {QUOTE_SHELL, "\xc3\xa9", "\xc3\xa9"},
      {QUOTE_SHELL, "\xff", "\xff"},
      {QUOTE_SHELL, "\xc3\xa9 x", "'\xc3\xa9 x'"},
      {QUOTE_SHELL_ALWAYS, "\xc3\xa9\xff", "'\xc3\xa9\xff'"},
  });
}

TEST_F(QuoteUtf8, ExtraSetDoesNotSplitMultibyteCharacters) {
  // Only a printable character of one byte goes through the extra set.
  quote_settings settings = with_extra(QUOTE_ESCAPE, "\xc3\xa9@\xff");
  EXPECT_EQ(quoted(QUOTE_ESCAPE, "\xc3\xa9@", &settings), "\xc3\xa9\\@");
  // An unprintable byte is escaped once, in octal.
  EXPECT_EQ(quoted(QUOTE_ESCAPE, "\xff", &settings), "\\377");
}

TEST_F(QuotePosix, WritesAtMostSizeBytes) {
  const quote_settings settings = options_for_style(QUOTE_LOCALE);
  EXPECT_EQ(quote_into(nullptr, 0, "abc", QUOTE_TERMINATED, &settings), 5u);

  struct size_case {
    std::size_t size;
    std::string expected;  // the bytes written, then untouched sentinels
  };
  const std::vector<size_case> cases = {
      {1, "`#######"},
      {3, "`ab#####"},
      {5, "`abc'###"},    // the full result, no room for the terminator
      {6, "`abc'\0##"s},  // room for the terminator
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::string buffer(8, '#');
    EXPECT_EQ(quote_into(buffer.data(), c.size, "abc", QUOTE_TERMINATED, &settings), 5u);
    EXPECT_EQ(buffer, c.expected);
  }

  // A shell restart must not write past the size either.
  const quote_settings shell = options_for_style(QUOTE_SHELL);
  std::string buffer(8, '#');
  EXPECT_EQ(quote_into(buffer.data(), 3, "ab c", QUOTE_TERMINATED, &shell), 6u);
  EXPECT_EQ(buffer, "'ab#####");
}

TEST_F(QuotePosix, NullOptionsMeanLiteral) {
  char buffer[16];
  EXPECT_EQ(quote_into(buffer, sizeof buffer, "a\tb", QUOTE_TERMINATED, nullptr), 3u);
  EXPECT_STREQ(buffer, "a\tb");
  EXPECT_STREQ(quote_in_slot(0, "x'y", QUOTE_TERMINATED, nullptr), "x'y");
  EXPECT_EQ(default_quote_settings.style, QUOTE_LITERAL);
  for (std::uint32_t word : default_quote_settings.extra_escapes) EXPECT_EQ(word, 0u);
}

TEST(QuoteStyleNames, InOrderOfTheirValues) {
  const std::vector<std::string> expected = {"literal", "shell",  "shell-always", "c",
                                             "escape",  "locale", "clocale"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(quote_style_names[i], expected[i]);
  EXPECT_EQ(quote_style_names[expected.size()], nullptr);
  EXPECT_EQ(QUOTE_CLOCALE, 6);
}

TEST_F(QuotePosix, NamedEntryPoints) {
  EXPECT_STREQ(quote_arg("it's"), "`it\\'s'");
  EXPECT_STREQ(quote_arg_n(2, "a\nb"), "`a\\nb'");
  EXPECT_STREQ(quote_style_n(3, QUOTE_C, "a\"b"), "\"a\\\"b\"");
  EXPECT_STREQ(quote_style_n(3, QUOTE_SHELL, "a b"), "'a b'");
  const char bytes[] = {'x', '\0', 'y'};
  quote_settings settings = options_for_style(QUOTE_ESCAPE);
  EXPECT_EQ(std::string(quote_in_slot(4, bytes, sizeof bytes, &settings)), "x\\000y");
}

TEST_F(QuotePosix, TwoSlotsInOneMessage) {
  char message[64];
  std::snprintf(message, sizeof message, "cannot move %s to %s", quote_arg_n(0, "old name"),
                quote_arg_n(1, "it's new"));
  EXPECT_STREQ(message, "cannot move `old name' to `it\\'s new'");

  // Each slot keeps its result until that slot is used again, also while
  // the table of slots grows and moves.
  const char *first = quote_arg_n(0, "first");
  const char *second = quote_arg_n(1, "second");
  const char *far = quote_arg_n(40, "far");
  EXPECT_STREQ(first, "`first'");
  EXPECT_STREQ(second, "`second'");
  EXPECT_STREQ(far, "`far'");
  quote_arg_n(0, "reused");
  EXPECT_STREQ(second, "`second'");
  EXPECT_STREQ(far, "`far'");
}

TEST_F(QuotePosix, LongResultsMoveSlotZeroToTheHeap) {
  // Runs in a fresh process so that slot 0 has never been used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        auto check = [&](bool condition, const char *what) {
          if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what);
            ok = false;
          }
        };
        // 253 bytes and the two marks fill the 255 bytes before the terminator.
        const std::string fits(253, 'f');
        const char *result = quote_arg(fits.c_str());
        check(result == slot0_buffer, "a result of 255 bytes stays in the static buffer");
        check(result == "`" + fits + "'", "content of the 255-byte result");

        // A second slot moves the table to the heap; slot 0 keeps its
        // static buffer and its result.
        const char *other = quote_arg_n(1, "other");
        check(std::strcmp(result, ("`" + fits + "'").c_str()) == 0, "slot 0 kept its result");
        check(quote_arg("abc") == slot0_buffer, "slot 0 keeps the static buffer");
        check(std::strcmp(other, "`other'") == 0, "content of slot 1");

        const std::string too_long(254, 'g');
        const char *moved = quote_arg(too_long.c_str());
        check(moved != slot0_buffer, "a result of 256 bytes leaves the static buffer");
        check(moved == "`" + too_long + "'", "content of the moved result");

        const char *small = quote_arg("x");
        check(small == moved, "a short result reuses the heap buffer");
        check(std::strcmp(small, "`x'") == 0, "content of the short result");

        const std::string longer(5000, '\x01');
        const char *grown = quote_arg(longer.c_str());
        std::string expected = "`";
        for (int i = 0; i < 5000; ++i) expected += "\\001";
        expected += "'";
        check(grown == expected, "content of the 20002-byte result");
        check(quote_arg("y") == grown, "the grown buffer is reused");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(QuotePosix, ShortNamesAreQuotedWithoutAllocation) {
  if (!allocation_faults::available()) GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
  const std::string long_name(1000, 'L');
  int unused_slot = 30;
  for (const char *locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    // The first calls may set up the slot table, the catalogue lookup and
    // the C library's multibyte converter for the locale; slot 1 starts
    // without a buffer and gets one as long as its longest result so far.
    quote_arg("warm-up \xc3\xa9");
    quote_arg_n(1, std::string(40, 'w').c_str());

    // Results are copied into fixed arrays, which allocate nothing.
    char results[4][64];
    auto keep = [&](int k, const char *result) {
      std::strncpy(results[k], result, sizeof results[k] - 1);
      results[k][sizeof results[k] - 1] = '\0';
    };
    allocation_faults::scope allocations;
    keep(0, quote_arg("some/file name"));
    keep(1, quote_arg_n(1, "it's \xc3\xa9\xff\t"));
    keep(2, quote_style_n(0, QUOTE_SHELL, "needs quoting"));
    keep(3, quote_style_n(1, QUOTE_C, "?\?("));
    allocations.stop();
    const long short_names = allocations.calls();
    const long ours = allocations.own_calls();
    // The count sees our allocations at all: a result no slot holds yet.
    long long_name_count;
    {
      allocation_faults::scope long_allocations;
      quote_arg_n(unused_slot++, long_name.c_str());
      long_allocations.stop();
      long_name_count = long_allocations.own_calls();
    }

    EXPECT_EQ(ours, 0);
    // The POSIX locale has no catalogue to search: nothing allocates at all.
    if (std::strcmp(locale, "C") == 0) {
      EXPECT_EQ(short_names, 0);
    }
    EXPECT_GE(long_name_count, 1);
    EXPECT_STREQ(results[0], "`some/file name'");
    EXPECT_STREQ(results[1], std::strcmp(locale, "C") == 0 ? "`it\\'s \\303\\251\\377\\t'"
                                                           : "`it\\'s \xc3\xa9\\377\\t'");
    EXPECT_STREQ(results[2], "'needs quoting'");
    EXPECT_STREQ(results[3], "\"?\\?(\"");
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(QuoteUtf8, ErrnoIsPreserved) {
  // The invalid sequence makes the multibyte conversion set errno itself.
  const std::string invalid = "bad\xff\xc3";
  const std::string long_name(3000, '\xff');
  struct errno_case {
    const char *what;
    std::function<void()> call;
  };
  const quote_settings locale = options_for_style(QUOTE_LOCALE);
  const std::vector<errno_case> cases = {
      {"quote_arg", [&] { quote_arg(invalid.c_str()); }},
      {"quote_arg_n", [&] { quote_arg_n(5, invalid.c_str()); }},
      {"quote_style_n", [&] { quote_style_n(2, QUOTE_SHELL, "a b"); }},
      {"quote_in_slot, growing",
       [&] { quote_in_slot(6, long_name.c_str(), QUOTE_TERMINATED, &locale); }},
      {"quote_into", [&] { quote_into(nullptr, 0, invalid.c_str(), QUOTE_TERMINATED, &locale); }},
      {"quote_core",
       [&] { quote_core(nullptr, 0, invalid.data(), invalid.size(), QUOTE_C, nullptr); }},
      {"locale_quote_mark", [&] { locale_quote_mark("`", QUOTE_CLOCALE); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errno = ENOSPC;
    c.call();
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    c.call();
    EXPECT_EQ(errno, 0);
  }
}

TEST(QuoteSlots, NegativeSlotAborts) {
  EXPECT_EXIT(quote_in_slot(-1, "x", QUOTE_TERMINATED, nullptr), ::testing::KilledBySignal(SIGABRT),
              "");
}

TEST(QuoteSlots, UnrepresentableSlotTableIsMemoryExhaustion) {
  // Slot numbers whose table would not fit in 32 bits.
  for (int n : {INT_MAX, 1 << 28}) {
    SCOPED_TRACE(n);
    EXPECT_EXIT(quote_arg_n(n, "x"), ::testing::ExitedWithCode(1), ": memory exhausted\n");
  }
}

TEST(QuoteSlots, ResultTooLongForTheSlotSizeIsMemoryExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // Nothing is written here for the sanitizer to watch, and measuring a
  // gigabyte under it takes a minute; the plain build runs the same check.
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  // 2^30 zero bytes quote to 2^32 + 2 bytes, more than a slot's 32-bit size
  // can describe.  The pages are never written, so they cost no memory.
  const std::size_t length = std::size_t{1} << 30;
  void *zeros =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const quote_settings escape = options_for_style(QUOTE_ESCAPE);
  EXPECT_EXIT(quote_in_slot(0, static_cast<const char *>(zeros), length, &escape),
              ::testing::ExitedWithCode(1), ": memory exhausted\n");
  munmap(zeros, length);
}

TEST(QuoteTranslatedMarks, MultibyteClosingMarkIsEscaped) {
  // A catalogue that gives the typographic marks U+2018 and U+2019.
  testkit::temp_dir dir;
  testkit::make_dir(dir / "C.UTF-8");
  testkit::make_dir(dir / "C.UTF-8/LC_MESSAGES");
  struct entry {
    std::string id, text;
  };
  const std::vector<entry> entries = {
      // sorted by id
      {"", "Content-Type: text/plain; charset=UTF-8\n"},
      {"'", "\xe2\x80\x99"},
      {"`", "\xe2\x80\x98"},
  };
  const std::uint32_t count = entries.size();
  std::string header, ids, texts, strings;
  auto word = [](std::string &out, std::uint32_t w) {
    out.append(reinterpret_cast<char *>(&w), 4);
  };
  const std::uint32_t ids_at = 28, texts_at = ids_at + 8 * count, strings_at = texts_at + 8 * count;
  for (const auto &e : entries) {
    word(ids, e.id.size());
    word(ids, strings_at + strings.size());
    strings += e.id + '\0';
  }
  for (const auto &e : entries) {
    word(texts, e.text.size());
    word(texts, strings_at + strings.size());
    strings += e.text + '\0';
  }
  for (std::uint32_t w : {0x950412deu, 0u, count, ids_at, texts_at, 0u, 0u}) word(header, w);
  testkit::write_file(dir / "C.UTF-8/LC_MESSAGES/brindle.mo", header + ids + texts + strings);

  EXPECT_EXIT(
      {
        std::setlocale(LC_ALL, "C.UTF-8");
        bindtextdomain("brindle", dir.path().c_str());
        textdomain("brindle");
        bool ok = true;
        auto check = [&](const std::string &got, const std::string &expected) {
          if (got != expected) {
            std::fprintf(stderr, "got [%s], expected [%s]\n", got.c_str(), expected.c_str());
            ok = false;
          }
        };
        check(locale_quote_mark("`", QUOTE_LOCALE), "\xe2\x80\x98");
        check(locale_quote_mark("'", QUOTE_CLOCALE), "\xe2\x80\x99");
        check(quote_arg("abc"),
              "\xe2\x80\x98"
              "abc\xe2\x80\x99");
        // The apostrophe is no longer the closing mark; U+2019 is.
        check(quote_arg("it's"), "\xe2\x80\x98it's\xe2\x80\x99");
        check(quote_arg("it\xe2\x80\x99s"), "\xe2\x80\x98it\\\xe2\x80\x99s\xe2\x80\x99");
        check(quote_style_n(0, QUOTE_CLOCALE, "x\xe2\x80\x99"),
              "\xe2\x80\x98x\\\xe2\x80\x99\xe2\x80\x99");
        // Half a closing mark at the end is only an incomplete character.
        check(quote_arg("x\xe2\x80"), "\xe2\x80\x98x\\342\\200\xe2\x80\x99");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every byte string has a quoted form; in the escaping styles that form is
// printable and fits the measured length.
TEST(QuoteAnyBytes, EscapingStylesGivePrintableOutput) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> byte(0, 255), size(0, 12);
  for (const char *locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    const bool utf8 = MB_CUR_MAX > 1;
    for (int round = 0; round < 20000; ++round) {
      std::string input(size(random), '\0');
      for (char &c : input) c = static_cast<char>(byte(random));
      for (int style = QUOTE_LITERAL; style <= QUOTE_CLOCALE; ++style) {
        std::string out = quoted(style, input);
        if (style == QUOTE_LITERAL) {
          ASSERT_EQ(out, input);
        }
        if (style <= QUOTE_SHELL_ALWAYS) continue;
        if (utf8) {
          std::mbstate_t state{};
          std::size_t at = 0;
          while (at < out.size()) {
            wchar_t wide;
            std::size_t n = std::mbrtowc(&wide, out.data() + at, out.size() - at, &state);
            ASSERT_TRUE(n != 0 && n <= 4) << "bad output for style " << style;
            ASSERT_TRUE(std::iswprint(static_cast<wint_t>(wide)));
            at += n;
          }
        } else {
          for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
        }
      }
    }
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
