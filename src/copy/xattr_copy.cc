#include <attr/error_context.h>
#include <attr/libattr.h>
#include <error.h>
#include <regex.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy/acl_xattr.h"
#include "copy/copy.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

// The attribute-name pattern last compiled, known by the identity of its
// text: the settings hand the same text object to every call, so it is
// compiled once per run.
struct xattr_pattern_state {
  const char *text = nullptr;
  re_pattern_buffer compiled{};
};

xattr_pattern_state compiled_xattr_pattern;

// The library hands every callback the context it was given.  A copy onto
// a file made under a temporary name gives this larger one, so that its
// messages name the file it is made for.
struct renaming_context {
  error_context base;
  const char *work;   // the name the library is given
  const char *shown;  // the name messages show instead
};

void compile_xattr_pattern(const char *pattern) {
  if (compiled_xattr_pattern.text != nullptr) regfree(&compiled_xattr_pattern.compiled);
  compiled_xattr_pattern.text = nullptr;

  re_pattern_buffer &compiled = compiled_xattr_pattern.compiled;
  compiled = re_pattern_buffer{};
  std::size_t length = std::strlen(pattern);
  compiled.allocated = 2 * length;
  compiled.buffer = static_cast<re_dfa_t *>(alloc_or_die(compiled.allocated));
  compiled.fastmap = static_cast<char *>(alloc_or_die(256));
  compiled.translate = nullptr;
  const char *problem = re_compile_pattern(pattern, length, &compiled);
  if (problem != nullptr) {
    regfree(&compiled);
    error(1, 0, _("%s: invalid regular expression: %s"), pattern, problem);
  }
  compiled_xattr_pattern.text = pattern;
}

}  // namespace

const error_context xattr_reporting = {report_xattr_error, quote_for_xattr, release_xattr_quote};

int copy_extended_attributes(const char *source, const char *destination, const copy_settings *co,
                             const char *shown) {
  const char *pattern = co->xattr_name_pattern;
  if (pattern == nullptr) return 0;
  if (pattern != compiled_xattr_pattern.text) compile_xattr_pattern(pattern);
  if (shown != nullptr && shown != destination) {
    renaming_context context{xattr_reporting, destination, shown};
    return attr_copy_file(source, destination, xattr_name_selected, &context.base);
  }
  // The library takes the callbacks by a pointer it only reads through.
  return attr_copy_file(source, destination, xattr_name_selected,
                        const_cast<error_context *>(&xattr_reporting));
}

int xattr_name_selected(const char *name, error_context *context) {
  if (!attr_copy_check_permissions(name, context)) return 0;
  if (compiled_xattr_pattern.text == nullptr) return 0;
  int length = static_cast<int>(std::strlen(name));
  return re_search(&compiled_xattr_pattern.compiled, name, length, 0, length, nullptr) >= 0;
}

void report_xattr_error(error_context *, const char *format, ...) {
  // The library describes the failed call in the message and leaves its
  // error number for us to add.
  int failure = errno;
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    auto *text = static_cast<char *>(alloc_or_die(static_cast<std::size_t>(length) + 1));
    std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
    error(0, failure, "%s", text);
    std::free(text);
  }
  va_end(again);
}

const char *quote_for_xattr(error_context *context, const char *name) {
  if (context != &xattr_reporting) {
    const auto *renaming = reinterpret_cast<const renaming_context *>(context);
    if (std::strcmp(name, renaming->work) == 0) name = renaming->shown;
  }
  return strdup_or_die(quote_arg(name));
}

void release_xattr_quote(error_context *, const char *text) {
  std::free(const_cast<char *>(text));
}
