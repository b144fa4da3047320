#include "copy/acl_xattr.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <error.h>
#include <regex.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy/copy.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"

namespace {

constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

// The file system has no ACLs at all (as opposed to failing on this file).
bool acls_unsupported(int error_number) {
  return error_number == ENOSYS || error_number == ENOTSUP;
}

int change_mode(const char *name, mode_t mode) {
  return chmod(name, mode & 07777);
}

// Releases an ACL of the library at the end of a scope.
class owned_acl {
 public:
  explicit owned_acl(acl_t acl) : acl_(acl) {}
  ~owned_acl() { release(); }
  owned_acl(const owned_acl &) = delete;
  owned_acl &operator=(const owned_acl &) = delete;
  acl_t get() const { return acl_; }
  void release() {
    if (acl_ != nullptr) acl_free(acl_);
    acl_ = nullptr;
  }

 private:
  acl_t acl_;
};

// Setting an ACL leaves the set-user-ID, set-group-ID and sticky bits as
// they were; they come from the mode.
int apply_special_bits(const char *name, mode_t mode, const char *shown) {
  if ((mode & special_bits) != 0 && change_mode(name, mode) != 0) {
    error(0, errno, _("preserving permissions for %s"), quote_arg(shown));
    return -1;
  }
  return 0;
}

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

// The filter handed to the library: a name its own check lets through and
// the latest compiled pattern finds somewhere in it.
int xattr_name_selected(const char *name, error_context *context) {
  if (!attr_copy_check_permissions(name, context)) return 0;
  if (compiled_xattr_pattern.text == nullptr) return 0;
  int length = static_cast<int>(std::strlen(name));
  return re_search(&compiled_xattr_pattern.compiled, name, length, 0, length, nullptr) >= 0;
}

// The library's message callbacks.
void report_xattr_error(error_context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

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

// The callbacks' own record, defined below; a copy under a temporary name
// hands the library a larger record that begins with a copy of it.
extern const error_context xattr_reporting;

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

const error_context xattr_reporting = {report_xattr_error, quote_for_xattr, release_xattr_quote};

}  // namespace

int copy_permissions_and_acl(const char *source, const char *destination, mode_t mode,
                             const char *shown) {
  if (shown == nullptr) shown = destination;
  owned_acl access(acl_get_file(source, ACL_TYPE_ACCESS));
  if (access.get() == nullptr) {
    if (acls_unsupported(errno)) return set_acl_from_mode(destination, mode, shown);
    error(0, errno, "%s", quote_arg(source));
    return -1;
  }

  if (acl_set_file(destination, ACL_TYPE_ACCESS, access.get()) != 0) {
    int failure = errno;
    if (acls_unsupported(failure)) {
      // Three entries say no more than the permission bits, which the
      // destination can take without ACLs.  More cannot be kept: the bits
      // are set all the same, and the loss is reported.
      int entries = acl_entries(access.get());
      access.release();
      if (entries == 3) {
        if (change_mode(destination, mode) == 0) return 0;
        failure = errno;
      } else {
        change_mode(destination, mode);
      }
    } else {
      access.release();
      change_mode(destination, mode);
    }
    error(0, failure, _("preserving permissions for %s"), quote_arg(shown));
    return -1;
  }
  access.release();

  if (apply_special_bits(destination, mode, shown) != 0) return -1;

  if (S_ISDIR(mode)) {
    owned_acl inherited(acl_get_file(source, ACL_TYPE_DEFAULT));
    if (inherited.get() == nullptr) {
      error(0, errno, "%s", quote_arg(source));
      return -1;
    }
    if (acl_set_file(destination, ACL_TYPE_DEFAULT, inherited.get()) != 0) {
      error(0, errno, _("preserving permissions for %s"), quote_arg(shown));
      return -1;
    }
  }
  return 0;
}

int set_acl_from_mode(const char *name, mode_t mode, const char *shown) {
  if (shown == nullptr) shown = name;
  char text[] = "u::---,g::---,o::---";
  static constexpr struct {
    mode_t bit;
    char letter;
    int at;
  } letters[] = {
      {S_IRUSR, 'r', 3},  {S_IWUSR, 'w', 4},  {S_IXUSR, 'x', 5},
      {S_IRGRP, 'r', 10}, {S_IWGRP, 'w', 11}, {S_IXGRP, 'x', 12},
      {S_IROTH, 'r', 17}, {S_IWOTH, 'w', 18}, {S_IXOTH, 'x', 19},
  };
  for (const auto &l : letters)
    if ((mode & l.bit) != 0) text[l.at] = l.letter;

  owned_acl acl(acl_from_text(text));
  if (acl.get() == nullptr) {
    error(0, errno, "%s", quote_arg(shown));
    return -1;
  }
  if (acl_set_file(name, ACL_TYPE_ACCESS, acl.get()) != 0) {
    int failure = errno;
    acl.release();
    if (acls_unsupported(failure)) {
      if (change_mode(name, mode) == 0) return 0;
      failure = errno;
    }
    error(0, failure, _("setting permissions for %s"), quote_arg(shown));
    return -1;
  }
  acl.release();

  if (apply_special_bits(name, mode, shown) != 0) return -1;
  // A default ACL would hand rights beyond the mode to new entries.
  if (S_ISDIR(mode) && acl_delete_def_file(name) != 0) {
    error(0, errno, _("setting permissions for %s"), quote_arg(shown));
    return -1;
  }
  return 0;
}

int has_extended_acl(const char *name, const struct stat *status) {
  if (S_ISLNK(status->st_mode)) return 0;
  int extended = acl_extended_file(name);
  if (extended < 0 && acls_unsupported(errno)) return 0;
  return extended < 0 ? -1 : extended;
}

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
