// Choosing the backup kind from a CONTROL word or VERSION_CONTROL.
#include <cstdlib>

#include "backup/backup.h"
#include "support/keyword.h"

const char *plain_backup_suffix = "~";

const char *const backup_words[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};

// Parallel to backup_words; the keyword matcher compares these bytewise to
// tell synonyms from different kinds.
const backup_type backup_word_types[] = {
    backup_type::none,
    backup_type::none,
    backup_type::simple,
    backup_type::simple,
    backup_type::numbered_existing,
    backup_type::numbered_existing,
    backup_type::numbered,
    backup_type::numbered,
};

static_assert(sizeof(backup_words) / sizeof(backup_words[0]) ==
              sizeof(backup_word_types) / sizeof(backup_word_types[0]) + 1);

backup_type backup_type_from_word(const char *context, const char *word) {
  if (word == nullptr || *word == '\0') return backup_type::numbered_existing;
  std::ptrdiff_t index = match_keyword_or_die(context, word, backup_words, backup_word_types,
                                              sizeof(backup_word_types[0]), keyword_failure_action);
  // Only a failure action that returns gets here; keep the default kind.
  if (index < 0) return backup_type::numbered_existing;
  return backup_word_types[index];
}

backup_type select_backup_type(const char *context, const char *word) {
  if (word != nullptr && *word != '\0') return backup_type_from_word(context, word);
  return backup_type_from_word("$VERSION_CONTROL", std::getenv("VERSION_CONTROL"));
}
