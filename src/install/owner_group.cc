#include "install/owner_group.h"

#include <errno.h>
#include <error.h>
#include <grp.h>
#include <pwd.h>

#include <cstdint>

#include "install/command_line.h"
#include "support/diagnostics.h"
#include "support/i18n.h"
#include "support/quote.h"
#include "support/xstrtoul.h"

namespace {

// The id `text` stands for: the id of the entry that `lookup` finds under
// that name, else the text read as a number.  No suffix letters, so
// whatever follows the digits is ignored ("12abc" is 12); a minus sign, no
// digits, overflow, or the id the system reads as "leave unchanged" end the
// program with `invalid` (untranslated).  The database is closed
// afterwards.
template <typename entry, typename id_type>
id_type resolve_id(const char *text, entry *(*lookup)(const char *), id_type entry::*id_of,
                   void (*close_database)(), const char *invalid) {
  // A lookup that found nothing because memory ran out must not pass for an
  // unknown name: the text would then be read as a number, or refused.
  errno = 0;
  const entry *found = lookup(text);
  if (found == nullptr && errno == ENOMEM) memory_exhausted();
  id_type id;
  if (found != nullptr) {
    id = found->*id_of;
  } else {
    std::uint32_t number;
    if (xstrtoul(text, nullptr, 0, &number, nullptr) != PARSE_OK ||
        number == static_cast<std::uint32_t>(static_cast<id_type>(-1)))
      error(1, 0, _(invalid), quote_arg(text));
    id = number;
  }
  close_database();
  return id;
}

}  // namespace

void resolve_owner_and_group(install_options &options) {
  // -1 leaves the id unchanged.  The owner first: with both invalid, only
  // the user is named.
  options.target_owner = static_cast<uid_t>(-1);
  if (options.owner_text != nullptr)
    options.target_owner =
        resolve_id(options.owner_text, getpwnam, &passwd::pw_uid, endpwent, N_("invalid user %s"));
  options.target_group = static_cast<gid_t>(-1);
  if (options.group_text != nullptr)
    options.target_group =
        resolve_id(options.group_text, getgrnam, &group::gr_gid, endgrent, N_("invalid group %s"));
}
