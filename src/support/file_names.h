// Operations on file names ('/'-separated byte strings) that never touch
// the file system, except names_same_entry.
#pragma once

#include <cstddef>

// Start of the last component: what follows the last run of slashes that
// is followed by something else, trailing slashes kept ("a//b//" gives
// "b//"); the last slash of a name of slashes only; "" for "".
const char *final_component(const char *name);
inline char *final_component(char *name) {
  return const_cast<char *>(final_component(static_cast<const char *>(name)));
}

// Length less trailing slashes, never below 1 for a non-empty name.
std::size_t length_without_trailing_slashes(const char *name);

// Length of the directory part: 1 for the root, 0 when there is none.
std::size_t directory_part_length(const char *name);

// The directory part, or "." when there is none; the caller frees it.
char *directory_part(const char *name);

// Cuts the trailing slashes of the last component in place, keeping at
// least its first character.
void trim_trailing_slashes(char *name);

// The first `length` bytes of `name` and a terminating zero into `to`,
// copied by a loop of its own on purpose: a first call of the C library's
// copy costs its binding at run time, more than a name's few bytes.
void copy_name_prefix(char *to, const char *name, std::size_t length);

// directory + "/" + name less its trailing slashes; the caller frees it.
// Null when memory ran out.
char *join_file_names(const char *directory, const char *name);

// Whether a and b denote the same directory entry: equal last components in
// the same directory (by device and inode, following symbolic links).  Names
// with different last components are told apart without touching the file
// system.  Ends the program with status 1 and "<directory>: <system error>"
// when a directory part cannot be examined.
bool names_same_entry(const char *a, const char *b);
