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

std::size_t quote_core(char *buffer, std::size_t size, const char *argument, std::size_t length,
                       int style, const quote_settings *options) {
  errno_guard guard;
  if (options == nullptr) options = &default_quote_settings;
  if (length == QUOTE_TERMINATED) length = std::strlen(argument);
  const auto *bytes = reinterpret_cast<const unsigned char *>(argument);
  const bool single_byte = MB_CUR_MAX == 1;

  output out{buffer, size};
  const char *closing = "";
  bool escapes = false;
  switch (style) {
    case QUOTE_LITERAL:
    case QUOTE_SHELL:
      break;
    case QUOTE_SHELL_ALWAYS:
      out.put('\'');
      closing = "'";
      break;
    case QUOTE_C:
      out.put('"');
      closing = "\"";
      escapes = true;
      break;
    case QUOTE_ESCAPE:
      escapes = true;
      break;
    case QUOTE_LOCALE:
    case QUOTE_CLOCALE:
      out.put(locale_quote_mark(N_("`"), style));
      closing = locale_quote_mark(N_("'"), style);
      escapes = true;
      break;
    default:
      std::abort();  // not a style: a caller's bug
  }
  const std::size_t closing_length = std::strlen(closing);
  const bool shell = style == QUOTE_SHELL;

  // Set when the byte at hand begins the closing mark and has its backslash
  // already.
  bool escaped = false;
  // A byte that needs no escape of its own; in the escaping styles the
  // caller's extra set may still ask for a backslash, but never for a
  // second one: "\\'" would read as a backslash and the end of the quote.
  auto plain = [&](unsigned char c) {
    if (escapes && !escaped && is_extra_escape(options, c)) out.put('\\');
    out.put(static_cast<char>(c));
  };
  auto letter_escape = [&](char letter) {
    out.put('\\');
    out.put(letter);
  };
  // Any byte that the shell would take specially: the plain shell style gives
  // up and quotes the whole argument.
  auto restart = [&] {
    return quote_core(buffer, size, argument, length, QUOTE_SHELL_ALWAYS, options);
  };

  for (std::size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    escaped = escapes && closing_length > 0 && closing_length <= length - i &&
              std::memcmp(argument + i, closing, closing_length) == 0;
    if (escaped) out.put('\\');

    std::size_t span = 1;
    switch (c) {
      case '\0':
        if (escapes) {
          out.put('\\');
          out.put('0');
          out.put('0');
          plain('0');
        } else {
          out.put('\0');
        }
        break;

      case '\a':
      case '\b':
      case '\f':
      case '\v':
        if (escapes)
          letter_escape(c == '\a' ? 'a' : c == '\b' ? 'b' : c == '\f' ? 'f' : 'v');
        else
          out.put(static_cast<char>(c));
        break;

      case '\t':
      case '\n':
      case '\r':
        if (escapes)
          letter_escape(c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
        else if (shell)
          return restart();
        else
          out.put(static_cast<char>(c));
        break;

      case '\\':
        if (escapes)
          letter_escape('\\');
        else if (shell)
          return restart();
        else
          out.put('\\');
        break;

      case '\'':
        if (escapes)
          plain(c);
        else if (shell)
          return restart();
        else if (style == QUOTE_SHELL_ALWAYS)
          out.put("'\\''");
        else
          out.put('\'');
        break;

      case '?':
        if (escapes) {
          if (style == QUOTE_C && length - i > 2 && bytes[i + 1] == '?' &&
              is_trigraph_end(bytes[i + 2])) {
            // "??(" and friends would be replaced by a C compiler reading
            // the quoted text; a backslash breaks them up.
            out.put("?\\?");
            out.put(static_cast<char>(bytes[i + 2]));
            span = 3;
          } else {
            plain(c);
          }
        } else if (shell) {
          return restart();
        } else {
          out.put('?');
        }
        break;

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
        if (!escapes && shell) return restart();
        plain(c);
        break;

      case '#':
      case '~':
        // Special to the shell only where a word begins.
        if (!escapes && shell && i == 0) return restart();
        plain(c);
        break;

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
        plain(c);
        break;

      default: {
        if (is_ascii_alnum(c)) {
          plain(c);
          break;
        }
        // '@', the other control bytes, DEL and the bytes above 127: they are
        // shown as they are only when they make a printable character.
        bool printable = true;
        if (single_byte) {
          printable = std::isprint(c) != 0;
        } else {
          std::mbstate_t state{};
          span = 0;
          do {
            wchar_t wide;
            std::size_t n = std::mbrtowc(&wide, argument + i + span, length - i - span, &state);
            if (n == 0) break;
            if (n == static_cast<std::size_t>(-1)) {
              printable = false;
              break;
            }
            if (n == static_cast<std::size_t>(-2)) {
              printable = false;
              while (i + span < length && bytes[i + span] != '\0') ++span;
              break;
            }
            if (!std::iswprint(static_cast<wint_t>(wide))) printable = false;
            span += n;
          } while (!std::mbsinit(&state));
          if (span == 0) span = 1;
        }
        if (printable && span == 1) {
          plain(c);
        } else if (printable || !escapes) {
          for (std::size_t j = 0; j < span; ++j) out.put(static_cast<char>(bytes[i + j]));
        } else {
          for (std::size_t j = 0; j < span; ++j) {
            unsigned char b = bytes[i + j];
            out.put('\\');
            out.put(static_cast<char>('0' + (b >> 6)));
            out.put(static_cast<char>('0' + ((b >> 3) & 7)));
            out.put(static_cast<char>('0' + (b & 7)));
          }
        }
        break;
      }
    }
    i += span;
  }

  out.put(closing);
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
