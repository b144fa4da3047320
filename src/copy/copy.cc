#include "copy/copy.h"

// The record is filled by the program itself, so a bad one is a programming
// error that must stop the run in every build, optimised ones included.
#undef NDEBUG
#include <cassert>

#include "copy/copy_entry.h"

const char *top_from_name;
const char *top_to_name;

int status_follow(const char *name, struct stat *status) {
  return stat(name, status);
}

// copy_entry.cc compares the settings' reader with this function's address, so a wrapper with the
// same effect would not count as not following links.
int status_nofollow(const char *name, struct stat *status) {
  return lstat(name, status);
}

bool valid_options(const copy_settings *co) {
  assert(co != nullptr);
  assert(co->backup_type == backup_type::none || co->backup_type == backup_type::simple ||
         co->backup_type == backup_type::numbered_existing ||
         co->backup_type == backup_type::numbered);
  assert(co->sparse_mode == SPARSE_NEVER || co->sparse_mode == SPARSE_AUTO ||
         co->sparse_mode == SPARSE_ALWAYS);
  return true;
}

int copy(const char *from_name, const char *to_name, int dest_is_new, const copy_settings *options,
         int *nested_in_self, int *rename_done) {
  return copy_one_entry(from_name, to_name, dest_is_new, 0, nullptr, options, 1, nested_in_self,
                        rename_done);
}
