// Octal and symbolic mode specifications: compiled once into a list of
// steps, applied to a starting mode to give new permission bits.
#pragma once

#include <sys/types.h>

#include <cstdint>

enum : std::uint8_t {
  CONDITIONAL_EXEC = 1,  // the step came with the letter X
  COPY_CLASS = 2,        // bits is a class mask whose permissions are copied
};

// Options of compile_mode_spec: operators without who letters leave alone
// the bits the process umask masks.
enum : int {
  UMASK_ON_SET = 1,
  UMASK_ON_ADD = 2,
  UMASK_ON_REMOVE = 4,
};

struct mode_step {
  char action;  // '+', '-' or '='
  std::uint8_t modifiers;
  mode_t scope;
  mode_t bits;
  mode_step *link;
};

// compile_mode_spec results that are not lists.
inline mode_step *const SPEC_INVALID = nullptr;
inline mode_step *const SPEC_NO_MEMORY = reinterpret_cast<mode_step *>(1);

mode_step *compile_mode_spec(const char *text, int options);
mode_t apply_mode_steps(mode_t old_mode, const mode_step *list);
void release_mode_steps(mode_step *list);
mode_step *new_set_step(mode_t value);  // null when memory runs out
void append_step(mode_step **head, mode_step **tail, mode_step *step);
