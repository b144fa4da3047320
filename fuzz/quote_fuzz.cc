// Quoting of any bytes in every style, in the POSIX locale and in a UTF-8
// locale, counted or terminated, with any extra escapes.  Checks that
// measuring, writing into a short buffer and quoting into a slot agree;
// that errno and the other slots are left alone; that the styles with
// backslash escapes never let a control character (or, in UTF-8, an
// unprintable character) through; and that every style can be read back
// into the original bytes.
#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "support/quote.h"

namespace {

locale_t posix_locale;
locale_t utf8_locale;

bool has_escapes(int style) {
  return style == QUOTE_C || style == QUOTE_ESCAPE || style == QUOTE_LOCALE ||
         style == QUOTE_CLOCALE;
}

// Reads a shell-always result back: single-quoted runs, joined by \'.
bool read_shell_always(const std::string &quoted, std::string *out) {
  std::size_t i = 0;
  out->clear();
  while (i < quoted.size()) {
    if (quoted.compare(i, 2, "\\'") == 0) {
      out->push_back('\'');
      i += 2;
      continue;
    }
    if (quoted[i] != '\'') return false;
    std::size_t close = quoted.find('\'', i + 1);
    if (close == std::string::npos) return false;
    out->append(quoted, i + 1, close - i - 1);
    i = close + 1;
  }
  return true;
}

// Reads a backslash-escaped result back (the marks already removed).
bool read_escaped(const std::string &quoted, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i == quoted.size()) return false;
    c = quoted[i];
    if (c >= '0' && c <= '7') {
      if (i + 2 >= quoted.size()) return false;
      int value = 0;
      for (int k = 0; k < 3; ++k) {
        char digit = quoted[i + k];
        if (digit < '0' || digit > '7') return false;
        value = value * 8 + (digit - '0');
      }
      out->push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    const char *letters = "abfvtnr";
    const char *controls = "\a\b\f\v\t\n\r";
    const char *at = std::strchr(letters, c);
    out->push_back(at != nullptr && c != '\0' ? controls[at - letters] : c);
  }
  return true;
}

bool strip_marks(const std::string &quoted, const std::string &open, const std::string &close,
                 std::string *inner) {
  if (quoted.size() < open.size() + close.size()) return false;
  if (quoted.compare(0, open.size(), open) != 0) return false;
  if (quoted.compare(quoted.size() - close.size(), close.size(), close) != 0) return false;
  *inner = quoted.substr(open.size(), quoted.size() - open.size() - close.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  posix_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  utf8_locale = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  if (posix_locale == nullptr || utf8_locale == nullptr) {
    std::fprintf(fuzz_report_stream(), "the C and C.UTF-8 locales are needed\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::input in(data, size);
  const int style = static_cast<int>(in.choice(7));
  const int slot = static_cast<int>(in.choice(6));
  const bool utf8 = in.choice(2) == 1;
  const bool counted = in.choice(2) == 1;
  const std::uint8_t flags = in.byte();
  quote_settings options = options_for_style(style);
  // A few extra escapes, chosen by the input.
  for (int k = 0; k < (flags & 3); ++k) {
    std::uint8_t c = in.byte();
    options.extra_escapes[c / 32] |= 1u << (c % 32);
  }
  const std::size_t short_size = in.byte();
  const std::string bytes = in.rest();

  uselocale(utf8 ? utf8_locale : posix_locale);

  // The argument in a block of exactly its size, so that reading past its
  // end shows.
  const std::size_t length = counted ? bytes.size() : std::strlen(bytes.c_str());
  std::unique_ptr<char[]> argument(new char[length + 1]);
  std::memcpy(argument.get(), bytes.data(), length);
  argument[length] = '\0';
  const std::size_t given = counted ? length : QUOTE_TERMINATED;

  errno = EXDEV;
  const std::size_t full = quote_into(nullptr, 0, argument.get(), given, &options);
  FUZZ_CHECK(errno == EXDEV);
  std::unique_ptr<char[]> whole(new char[full + 1]);
  FUZZ_CHECK(quote_into(whole.get(), full + 1, argument.get(), given, &options) == full);
  FUZZ_CHECK(whole[full] == '\0');
  const std::string result(whole.get(), full);

  // A short buffer gets the start of the same result and nothing beyond.
  if (short_size < full) {
    std::unique_ptr<char[]> part(new char[short_size + 1]);
    FUZZ_CHECK(quote_into(part.get(), short_size, argument.get(), given, &options) == full);
    FUZZ_CHECK(std::memcmp(part.get(), whole.get(), short_size) == 0);
  }

  // The slot holds the same result; another slot keeps its own.
  const int other = (slot + 1) % 6;
  const std::string kept = quote_in_slot(other, "kept", QUOTE_TERMINATED, nullptr);
  errno = ENOSPC;
  char *in_slot = quote_in_slot(slot, argument.get(), given, &options);
  FUZZ_CHECK(errno == ENOSPC);
  FUZZ_CHECK(std::memcmp(in_slot, whole.get(), full + 1) == 0);
  FUZZ_CHECK(kept == quote_in_slot(other, "kept", QUOTE_TERMINATED, nullptr));

  const std::string original(argument.get(), length);
  // A digit or an escape letter made an extra escape makes the result
  // ambiguous to read back (backslash n: a newline or an escaped n?).
  bool ambiguous = false;
  for (const char *c = "01234567abfvtnr"; *c != '\0'; ++c)
    if (options.extra_escapes[*c / 32] & (1u << (*c % 32))) ambiguous = true;

  if (has_escapes(style)) {
    // Nothing that could steer a terminal gets through.
    for (unsigned char c : result) FUZZ_CHECK(c >= 32 && c != 127);
    if (utf8) {
      std::mbstate_t state{};
      for (std::size_t i = 0; i < full;) {
        wchar_t wide;
        std::size_t n = std::mbrtowc(&wide, whole.get() + i, full - i, &state);
        FUZZ_CHECK(n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2));
        FUZZ_CHECK(n != 0 && std::iswprint(static_cast<wint_t>(wide)));
        i += n;
      }
    } else {
      for (unsigned char c : result) FUZZ_CHECK(c < 128);
    }
    // Read back: the marks off, the escapes undone.
    std::string open = style == QUOTE_ESCAPE ? "" : style == QUOTE_C ? "\"" : "`";
    std::string close = style == QUOTE_ESCAPE ? "" : style == QUOTE_C ? "\"" : "'";
    if (style == QUOTE_CLOCALE) open = close = "\"";
    std::string inner, back;
    FUZZ_CHECK(strip_marks(result, open, close, &inner));
    if (!ambiguous) {
      FUZZ_CHECK(read_escaped(inner, &back));
      FUZZ_CHECK(back == original);
    }
  } else if (style == QUOTE_LITERAL) {
    FUZZ_CHECK(result == original);
  } else {
    // shell: the bytes as they are, or the shell-always form; either reads
    // back to the original.
    std::string back;
    if (style == QUOTE_SHELL && result == original) {
      for (char c : original)
        FUZZ_CHECK(c == '\0' || std::strchr("\t\n\r\\' !\"$&()*;<>[^`|?", c) == nullptr);
      FUZZ_CHECK(original.empty() || (original[0] != '#' && original[0] != '~'));
    } else {
      FUZZ_CHECK(read_shell_always(result, &back));
      FUZZ_CHECK(back == original);
    }
  }
  uselocale(LC_GLOBAL_LOCALE);
  return 0;
}
