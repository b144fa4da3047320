// Quoting of names in messages: turns any byte string into a printable,
// quoted form in one of several styles, in reusable per-slot buffers.
// Every operation leaves errno as it found it.
#pragma once

#include <cstddef>
#include <cstdint>

enum quote_style : int {
  QUOTE_LITERAL = 0,
  QUOTE_SHELL = 1,
  QUOTE_SHELL_ALWAYS = 2,
  QUOTE_C = 3,
  QUOTE_ESCAPE = 4,
  QUOTE_LOCALE = 5,
  QUOTE_CLOCALE = 6,
};

// "literal", "shell", "shell-always", "c", "escape", "locale", "clocale",
// then a null entry.
extern const char *const quote_style_names[];

struct quote_settings {
  int style;
  // Further bytes that get a backslash in the styles with backslash
  // escapes: byte c is bit c % 32 of word c / 32.
  std::uint32_t extra_escapes[8];
};

extern const quote_settings default_quote_settings;  // literal, empty set

// Marks an argument as a terminated string rather than a counted one.
inline constexpr std::size_t QUOTE_TERMINATED = static_cast<std::size_t>(-1);

quote_settings options_for_style(int style);

// Writes at most `size` bytes of the quoted form (and a terminator when
// there is room) and returns the full length, terminator not counted.
// `buffer` may be null when `size` is 0; `options` may be null.
std::size_t quote_into(char *buffer, std::size_t size, const char *argument, std::size_t length,
                       const quote_settings *options);
std::size_t quote_core(char *buffer, std::size_t size, const char *argument, std::size_t length,
                       int style, const quote_settings *options);

// A reusable result buffer.  Slot 0 starts out in slot0_buffer; every
// slot's buffer only grows, and nothing is ever freed.
struct quote_slot {
  std::uint32_t size;
  char *buffer;
};
extern char slot0_buffer[256];

// The quoted form in slot n's buffer, valid until slot n is used again.
// `length` may be QUOTE_TERMINATED; `options` may be null (literal).
// A negative n is a caller's bug and aborts.
char *quote_in_slot(int n, const char *argument, std::size_t length, const quote_settings *options);
const char *quote_style_n(int n, int style, const char *name);
const char *quote_arg_n(int n, const char *name);  // style locale
const char *quote_arg(const char *name);           // slot 0, style locale
// `word` itself when every character of it is printable in the locale,
// else quote_arg(word): for messages whose words have always been shown as
// they are, which must never pass a control character to the terminal.
const char *quote_unprintable(const char *word);

// The text to use as the mark "`" or "'" in the given style.
const char *locale_quote_mark(const char *mark, int style);
