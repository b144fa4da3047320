// Backup kinds, the CONTROL words that select them, and the names of
// simple (name~) and numbered (name.~N~) backups.
#pragma once

#include <cstddef>

enum class backup_type : int {
  none = 0,
  simple = 1,
  numbered_existing = 2,
  numbered = 3,
};

// Suffix of simple backups, "~" until the program replaces it.
extern const char *plain_backup_suffix;

// "none", "off", "simple", "never", "existing", "nil", "numbered", "t", null.
extern const char *const backup_words[];
extern const backup_type backup_word_types[];

backup_type select_backup_type(const char *context, const char *word);
backup_type backup_type_from_word(const char *context, const char *word);

// A newly allocated backup name for file, or null when memory ran out.
char *backup_name_for(const char *file, backup_type type);

int highest_backup_number(const char *base, const char *directory);
int backup_number_in(const char *base, const char *entry_name, std::size_t base_length);
void append_suffix_within_limit(char *name, const char *suffix, char replacement);
