#include "test/effective_access.h"

#include <unistd.h>

namespace {

// The IDs as the process had them at the first check; a later check must
// not see the exchanged ones, so they are read once and kept.
struct process_ids {
  bool known = false;
  uid_t real_uid = 0, effective_uid = 0;
  gid_t real_gid = 0, effective_gid = 0;
};

process_ids ids;

// Failures of the exchanges are ignored: the access check then simply
// judges by whatever IDs the process has.
void exchange_user_ids(uid_t new_real, uid_t new_effective) {
  int ignored = setreuid(new_real, new_effective);
  (void)ignored;
}

void exchange_group_ids(gid_t new_real, gid_t new_effective) {
  int ignored = setregid(new_real, new_effective);
  (void)ignored;
}

}  // namespace

int effective_access(const char *name, int mode) {
  if (!ids.known) {
    ids.real_uid = getuid();
    ids.real_gid = getgid();
    ids.effective_uid = geteuid();
    ids.effective_gid = getegid();
    ids.known = true;
  }
  // access() judges by the real IDs, so make the effective ones real for
  // the duration of the check.
  const bool swap_users = ids.real_uid != ids.effective_uid;
  const bool swap_groups = ids.real_gid != ids.effective_gid;
  if (swap_users) exchange_user_ids(ids.effective_uid, ids.real_uid);
  if (swap_groups) exchange_group_ids(ids.effective_gid, ids.real_gid);
  int result = access(name, mode);
  if (swap_users) exchange_user_ids(ids.real_uid, ids.effective_uid);
  if (swap_groups) exchange_group_ids(ids.real_gid, ids.effective_gid);
  return result;
}
