// Backup kinds, the CONTROL words that select them, and the names of
// simple (name~) and numbered (name.~N~) backups.
#pragma once

#include <cstddef>

// The values are fixed: the word table maps to them and the copy engine
// checks that its settings hold one of them.
enum class backup_type : int {
  none = 0,
  simple = 1,
  numbered_existing = 2,
  numbered = 3,
};

// Suffix of simple backups, "~" until the program replaces it.
extern const char *plain_backup_suffix;

// "none", "off", "simple", "never", "existing", "nil", "numbered", "t", null.
// In this order: the keyword matcher lists synonyms that follow each other
// on one line.
extern const char *const backup_words[];
extern const backup_type backup_word_types[];

// The kind a non-empty word names, else the kind VERSION_CONTROL names
// (context "$VERSION_CONTROL").  A bad word ends the program through
// keyword_failure_action after the matcher's diagnostics.
backup_type select_backup_type(const char *context, const char *word);
// An absent or empty word gives numbered_existing.
backup_type backup_type_from_word(const char *context, const char *word);

// What backup_name_for found out besides the name.
struct backup_name_info {
  // The name is a numbered one (numbered_existing gives a simple one when
  // no numbered backup exists yet).
  bool numbered = false;
  // Why the directory could not be read for the numbers in use, or 0.
  int directory_failure = 0;
};

// A newly allocated (malloc) backup name for file, or null when memory ran
// out.  type is simple, numbered_existing or numbered.  `directory_fd`:
// the directory of `file`, open (with O_PATH at least; AT_FDCWD for a
// name without a directory part), through which the numbers in use are
// read and the file system's limit on a name is asked, so that the
// directory is not looked up again by its name; -1: by its name.
char *backup_name_for(const char *file, backup_type type, backup_name_info *info = nullptr,
                      int directory_fd = -1);

// The numbered backup name file.~number~ (cut to fit like any backup
// name, the limit asked as backup_name_for asks it), newly allocated, or
// null when memory ran out.
char *numbered_backup_name(const char *file, int number, int directory_fd = -1);
// The N of a numbered backup name of file, or 0 when the name is not one
// (for instance when it had to be cut to fit).
int number_of_backup(const char *file, const char *backup);

// The highest N of the entries base.~N~ in directory; 0 when there is none
// or the directory cannot be read.
// *failure, when given, gets the errno of a directory that could not be
// read, or 0.
int highest_backup_number(const char *base, const char *directory, int *failure = nullptr);
// The same in the directory open as directory_fd (with O_PATH at least,
// or AT_FDCWD), which is read through that descriptor.
int highest_backup_number_in(int directory_fd, const char *base, int *failure = nullptr);
// N when entry_name is the first base_length bytes of base, ".~", the
// decimal digits of N (wrapping around like a 32-bit int) and "~"; else 0.
int backup_number_in(const char *base, const char *entry_name, std::size_t base_length);
// Appends suffix to the last component of name, in place (its trailing
// slashes are replaced).  When the result would exceed the file system's
// limit on a component, the component ends in `replacement` instead.
void append_suffix_within_limit(char *name, const char *suffix, char replacement);
