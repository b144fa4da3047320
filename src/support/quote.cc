#include "support/quote.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "support/diagnostics.h"
#include "support/i18n.h"

const char *const quote_style_names[] = {
    "literal", "shell", "shell-always", "c", "escape", "locale", "clocale", nullptr,
};

const quote_settings default_quote_settings = {QUOTE_LITERAL, {}};

char slot0_buffer[256];

namespace {

// Until a second slot is needed the table is this one static entry, so that
// a program that quotes only short names never allocates.
quote_slot slot0_entry = {sizeof slot0_buffer, slot0_buffer};
quote_slot *quote_slots = &slot0_entry;
int quote_slot_count = 1;

// Callers quote names while building a message about a failed call, whose
// errno must survive the quoting.
class errno_guard {
 public:
  errno_guard() : saved_(errno) {}
  ~errno_guard() { errno = saved_; }
  errno_guard(const errno_guard &) = delete;
  errno_guard &operator=(const errno_guard &) = delete;

 private:
  int saved_;
};

// Appends bytes while there is room, but counts them all, so that a caller
// can measure with size 0 and then quote into a buffer of the right size.
struct output {
  char *buffer;
  std::size_t size;
  std::size_t count = 0;

  void put(char c) {
    if (count < size) buffer[count] = c;
    ++count;
  }
  void put(const char *text) {
    while (*text != '\0') put(*text++);
  }
};

bool is_extra_escape(const quote_settings *options, unsigned char c) {
  return ((options->extra_escapes[c / 32] >> (c % 32)) & 1) != 0;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_trigraph_end(unsigned char c) {
  return std::strchr("!'()-/<=>", c) != nullptr && c != '\0';
}

}  // namespace

quote_settings options_for_style(int style) {
  quote_settings settings = {style, {}};
  return settings;
}

const char *locale_quote_mark(const char *mark, int style) {
  errno_guard guard;
  // The catalogue gives the marks of the user's language; the lookup hands
  // back the key itself when there is no translation.
  const char *translation = gettext(mark);
  if (translation == mark && style == QUOTE_CLOCALE) return "\"";
  return translation;
}

namespace {

// What a style writes around the quoted bytes, and whether it escapes
// with backslashes.
struct style_marks {
  const char *opening;
  const char *closing;
  bool escapes;
};

style_marks marks_of_style(int style) {
  switch (style) {
    case QUOTE_LITERAL:
    case QUOTE_SHELL:
      return {"", "", false};
    case QUOTE_SHELL_ALWAYS:
      return {"'", "'", false};
    case QUOTE_C:
      return {"\"", "\"", true};
    case QUOTE_ESCAPE:
      return {"", "", true};
    case QUOTE_LOCALE:
    case QUOTE_CLOCALE:
      return {locale_quote_mark(N_("`"), style), locale_quote_mark(N_("'"), style), true};
    default:
      std::abort();  // not a style: a caller's bug
  }
}

// The bytes of one argument being quoted in one style, between its marks.
struct byte_quoting {
  output &out;
  const quote_settings *options;
  int style;
  bool escapes;
  const char *closing;
  std::size_t closing_length;
  bool single_byte;  // the locale's characters are single bytes
  // Set when the byte at hand begins the closing mark and has its
  // backslash already.
  bool escaped = false;

  // A byte that needs no escape of its own; in the escaping styles the
  // caller's extra set may still ask for a backslash, but never for a
  // second one: "\\'" would read as a backslash and the end of the quote.
  void plain(unsigned char c) {
    if (escapes && !escaped && is_extra_escape(options, c)) out.put('\\');
    out.put(static_cast<char>(c));
  }
  void letter_escape(char letter) {
    out.put('\\');
    out.put(letter);
  }
};

// The character that begins at argument[i] in a multibyte locale: its
// length in bytes (at least 1), and whether it is printable.
std::size_t multibyte_character(const char *argument, std::size_t i, std::size_t length,
                                bool *printable) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(argument);
  std::mbstate_t state{};
  std::size_t span = 0;
  *printable = true;
  do {
    wchar_t wide;
    std::size_t n = std::mbrtowc(&wide, argument + i + span, length - i - span, &state);
    if (n == 0) break;
    if (n == static_cast<std::size_t>(-1)) {
      *printable = false;
      break;
    }
    if (n == static_cast<std::size_t>(-2)) {
      *printable = false;
      while (i + span < length && bytes[i + span] != '\0') ++span;
      break;
    }
    if (!std::iswprint(static_cast<wint_t>(wide))) *printable = false;
    span += n;
  } while (!std::mbsinit(&state));
  return span == 0 ? 1 : span;
}

// '@', the control bytes without a letter escape, DEL and the bytes above
// 127: they are shown as they are only when they make a printable
// character.  Returns the number of bytes taken.
std::size_t quote_other(byte_quoting &q, const char *argument, std::size_t i, std::size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(argument);
  const unsigned char c = bytes[i];
  bool printable;
  std::size_t span = 1;
  if (q.single_byte)
    printable = std::isprint(c) != 0;
  else
    span = multibyte_character(argument, i, length, &printable);
  if (printable && span == 1) {
    q.plain(c);
  } else if (printable || !q.escapes) {
    for (std::size_t j = 0; j < span; ++j) q.out.put(static_cast<char>(bytes[i + j]));
  } else {
    for (std::size_t j = 0; j < span; ++j) {
      unsigned char b = bytes[i + j];
      q.out.put('\\');
      q.out.put(static_cast<char>('0' + (b >> 6)));
      q.out.put(static_cast<char>('0' + ((b >> 3) & 7)));
      q.out.put(static_cast<char>('0' + (b & 7)));
    }
  }
  return span;
}

// The bytes the shell takes specially at position i of a word: the plain
// shell style gives up at them.
bool special_to_shell(unsigned char c, std::size_t i) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case '\\':
    case '\'':
    case '?':
    case ' ':
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '>':
    case '[':
    case '^':
    case '`':
    case '|':
      return true;
    case '#':
    case '~':
      // Only where a word begins.
      return i == 0;
    default:
      return false;
  }
}

// The bytes that have a treatment of their own; any other is shown as it
// is only where it makes a printable character.
bool has_own_treatment(unsigned char c) {
  if (is_ascii_alnum(c) || special_to_shell(c, 0)) return true;
  switch (c) {
    case '\0':
    case '\a':
    case '\b':
    case '\f':
    case '\v':
    case '%':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case ']':
    case '_':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The byte at argument[i] (and those that belong with it) in a style with
// backslash escapes; returns how many bytes it took.
std::size_t quote_escaped_byte(byte_quoting &q, const char *argument, std::size_t i,
                               std::size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(argument);
  const unsigned char c = bytes[i];
  switch (c) {
    case '\0':
      q.out.put('\\');
      q.out.put('0');
      q.out.put('0');
      q.plain('0');
      return 1;
    case '\a':
      q.letter_escape('a');
      return 1;
    case '\b':
      q.letter_escape('b');
      return 1;
    case '\f':
      q.letter_escape('f');
      return 1;
    case '\v':
      q.letter_escape('v');
      return 1;
    case '\t':
      q.letter_escape('t');
      return 1;
    case '\n':
      q.letter_escape('n');
      return 1;
    case '\r':
      q.letter_escape('r');
      return 1;
    case '\\':
      q.letter_escape('\\');
      return 1;
    case '?':
      if (q.style == QUOTE_C && length - i > 2 && bytes[i + 1] == '?' &&
          is_trigraph_end(bytes[i + 2])) {
        // "??(" and friends would be replaced by a C compiler reading the
        // quoted text; a backslash breaks them up.
        q.out.put("?\\?");
        q.out.put(static_cast<char>(bytes[i + 2]));
        return 3;
      }
      break;
  }
  if (!has_own_treatment(c)) return quote_other(q, argument, i, length);
  q.plain(c);
  return 1;
}

// The byte at argument[i] (and those that belong with it) in a style
// without escapes; returns how many bytes it took, or 0 when the plain
// shell style must give up.
std::size_t quote_unescaped_byte(byte_quoting &q, const char *argument, std::size_t i,
                                 std::size_t length) {
  const unsigned char c = static_cast<unsigned char>(argument[i]);
  if (q.style == QUOTE_SHELL && special_to_shell(c, i)) return 0;
  if (!has_own_treatment(c)) return quote_other(q, argument, i, length);
  if (c == '\'' && q.style == QUOTE_SHELL_ALWAYS)
    q.out.put("'\\''");
  else
    q.out.put(static_cast<char>(c));
  return 1;
}

// The bytes of the argument, each as its style says; false when the plain
// shell style must give up.
bool quote_bytes(byte_quoting &q, const char *argument, std::size_t length) {
  for (std::size_t i = 0; i < length;) {
    q.escaped = q.escapes && q.closing_length > 0 && q.closing_length <= length - i &&
                std::memcmp(argument + i, q.closing, q.closing_length) == 0;
    if (q.escaped) q.out.put('\\');
    std::size_t span = q.escapes ? quote_escaped_byte(q, argument, i, length)
                                 : quote_unescaped_byte(q, argument, i, length);
    if (span == 0) return false;
    i += span;
  }
  return true;
}

}  // namespace

std::size_t quote_core(char *buffer, std::size_t size, const char *argument, std::size_t length,
                       int style, const quote_settings *options) {
  errno_guard guard;
  if (options == nullptr) options = &default_quote_settings;
  if (length == QUOTE_TERMINATED) length = std::strlen(argument);
  const style_marks marks = marks_of_style(style);

  output out{buffer, size};
  out.put(marks.opening);
  byte_quoting quoting{out,
                       options,
                       style,
                       marks.escapes,
                       marks.closing,
                       std::strlen(marks.closing),
                       MB_CUR_MAX == 1};
  // The plain shell style gives up at a byte the shell would take
  // specially, and quotes the whole argument instead.
  if (!quote_bytes(quoting, argument, length))
    return quote_core(buffer, size, argument, length, QUOTE_SHELL_ALWAYS, options);
  out.put(marks.closing);
  if (out.count < size) buffer[out.count] = '\0';
  return out.count;
}

std::size_t quote_into(char *buffer, std::size_t size, const char *argument, std::size_t length,
                       const quote_settings *options) {
  errno_guard guard;
  if (options == nullptr) options = &default_quote_settings;
  return quote_core(buffer, size, argument, length, options->style, options);
}

char *quote_in_slot(int n, const char *argument, std::size_t length,
                    const quote_settings *options) {
  errno_guard guard;
  if (n < 0) std::abort();

  if (n >= quote_slot_count) {
    const std::uint64_t count = static_cast<std::uint64_t>(n) + 1;
    if (count * sizeof(quote_slot) > UINT32_MAX) memory_exhausted();
    const bool still_static = quote_slots == &slot0_entry;
    auto *table = static_cast<quote_slot *>(
        realloc_or_die(still_static ? nullptr : quote_slots, count * sizeof(quote_slot)));
    if (still_static) table[0] = slot0_entry;
    for (std::uint64_t i = static_cast<std::uint64_t>(quote_slot_count); i < count; ++i)
      table[i] = quote_slot{0, nullptr};
    quote_slots = table;
    quote_slot_count = static_cast<int>(count);
  }

  quote_slot &slot = quote_slots[n];
  std::size_t full = quote_into(slot.buffer, slot.size, argument, length, options);
  if (full >= slot.size) {
    // The slot's size is a 32-bit word; a result it cannot describe cannot
    // be held.
    if (full >= UINT32_MAX) memory_exhausted();
    slot.size = static_cast<std::uint32_t>(full + 1);
    slot.buffer =
        static_cast<char *>(slot.buffer == slot0_buffer ? alloc_or_die(slot.size)
                                                        : realloc_or_die(slot.buffer, slot.size));
    quote_into(slot.buffer, slot.size, argument, length, options);
  }
  return slot.buffer;
}

const char *quote_style_n(int n, int style, const char *name) {
  quote_settings settings = options_for_style(style);
  return quote_in_slot(n, name, QUOTE_TERMINATED, &settings);
}

const char *quote_arg_n(int n, const char *name) {
  return quote_style_n(n, QUOTE_LOCALE, name);
}

const char *quote_arg(const char *name) {
  return quote_arg_n(0, name);
}

const char *quote_unprintable(const char *word) {
  // Words of the command line are mostly plain ASCII, read here without a
  // call of the C library, whose first call of each function costs its
  // binding at start-up.  Every character is read whole, so that between
  // two the conversion state is the initial one.
  std::mbstate_t state{};
  bool printable = true;
  for (const char *p = word; *p != '\0' && printable;) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      printable = byte >= 0x20 && byte < 0x7f;
      ++p;
      continue;
    }
    const int saved = errno;
    wchar_t wide;
    const std::size_t n = std::mbrtowc(&wide, p, std::strlen(p), &state);
    printable = n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2) && n != 0 &&
                std::iswprint(static_cast<wint_t>(wide));
    p += printable ? n : 0;
    errno = saved;
  }
  return printable ? word : quote_arg(word);
}
