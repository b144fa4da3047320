#include "install/owner_group.h"

#include <error.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>

#include "install/install_state.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "support/xstrtoul.h"

namespace {

// A number for an id, or false.  No suffix letters, so whatever follows the
// digits is ignored ("12abc" is 12); a minus sign, no digits or overflow
// are refused.
bool id_from_number(const char *text, std::uint32_t *id) {
  return xstrtoul(text, nullptr, 0, id, nullptr) == PARSE_OK;
}

// A lookup that found nothing because memory ran out must not pass for an
// unknown name: the text would then be read as a number, or refused as an
// invalid user or group.
const passwd *user_named(const char *name) {
  errno = 0;
  const passwd *user = getpwnam(name);
  if (user == nullptr && errno == ENOMEM) memory_exhausted();
  return user;
}

const group *group_named(const char *name) {
  errno = 0;
  const group *entry = getgrnam(name);
  if (entry == nullptr && errno == ENOMEM) memory_exhausted();
  return entry;
}

}  // namespace

void resolve_owner_and_group() {
  target_owner = static_cast<uid_t>(-1);
  if (owner_text != nullptr) {
    if (const passwd *user = user_named(owner_text)) {
      target_owner = user->pw_uid;
    } else {
      std::uint32_t id;
      if (!id_from_number(owner_text, &id))
        error(1, 0, _("invalid user %s"), quote_arg(owner_text));
      target_owner = id;
    }
    endpwent();
  }

  target_group = static_cast<gid_t>(-1);
  if (group_text != nullptr) {
    if (const group *entry = group_named(group_text)) {
      target_group = entry->gr_gid;
    } else {
      std::uint32_t id;
      if (!id_from_number(group_text, &id))
        error(1, 0, _("invalid group %s"), quote_arg(group_text));
      target_group = id;
    }
    endgrent();
  }
}
