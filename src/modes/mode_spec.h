// Octal and symbolic mode specifications: compiled once into a list of
// steps, applied to a starting mode to give new permission bits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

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
  mode_t scope;  // the bits the step may touch
  mode_t bits;   // the bits to add, remove or set (a class mask with COPY_CLASS)
  mode_step *link;
};

// compile_mode_spec results that are not lists.
inline mode_step *const SPEC_INVALID = nullptr;
inline mode_step *const SPEC_NO_MEMORY = reinterpret_cast<mode_step *>(1);

// A list of steps in text order, SPEC_INVALID for a malformed text or one
// that yields no step, SPEC_NO_MEMORY when memory ran out.  Steps come from
// malloc, so exhaustion is a result rather than the end of the program.
mode_step *compile_mode_spec(const char *text, int options);

// New permission bits (07777 range).  Only the directory type of old_mode
// matters (for X).
mode_t apply_mode_steps(mode_t old_mode, const mode_step *list);

// Frees every step; null and SPEC_NO_MEMORY are accepted and do nothing.
void release_mode_steps(mode_step *list);

mode_step *new_set_step(mode_t value);  // '=' over 07777; null when memory runs out
void append_step(mode_step **head, mode_step **tail, mode_step *step);

// Owns a compiled list (never the SPEC_NO_MEMORY marker).
struct mode_steps_deleter {
  void operator()(mode_step *list) const { release_mode_steps(list); }
};
using mode_step_list = std::unique_ptr<mode_step, mode_steps_deleter>;
