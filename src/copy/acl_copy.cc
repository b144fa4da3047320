#include <acl/libacl.h>
#include <error.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>

#include "copy/acl_xattr.h"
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
