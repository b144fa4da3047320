#include "test/unary_tests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "support/i18n.h"
#include "test/binary_operators.h"
#include "test/grammar.h"

namespace {

// The IDs as the process had them at the first check; a later check must
// not see the exchanged ones, so they are read once and kept.
struct process_ids {
  bool known = false;
  uid_t real_uid = 0, effective_uid = 0;
  gid_t real_gid = 0, effective_gid = 0;
};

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

// The system's access check of `name` for `mode` (R_OK, W_OK, X_OK) as the
// effective IDs: 0 granted, -1 refused.
int effective_access(const char *name, int mode) {
  // Constant-initialised: no guard, and nothing runs before the first use.
  static process_ids ids;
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

// A descriptor number given as an operand of "-t".  Values outside the
// range of a descriptor are not terminals (rather than being truncated to
// some other descriptor).
bool is_terminal(const char *operand) {
  std::int64_t descriptor;
  if (!parse_integer_arg(operand, &descriptor)) integer_expected(_("after -t"));
  return descriptor >= INT_MIN && descriptor <= INT_MAX && isatty(static_cast<int>(descriptor));
}

// Modified after it was last read: the modification time is later than the
// access time, seconds first, then nanoseconds.
bool modified_since_read(const struct stat &st) {
  if (st.st_mtim.tv_sec != st.st_atim.tv_sec) return st.st_mtim.tv_sec > st.st_atim.tv_sec;
  return st.st_mtim.tv_nsec > st.st_atim.tv_nsec;
}

// The tests answered from the status of the file, `st`, for the operator
// letter: type, mode bits, size, owner, group, times.
bool status_test(char letter, const struct stat &st) {
  switch (letter) {
    case 'a':
    case 'e':
      return true;
    case 'b':
      return S_ISBLK(st.st_mode);
    case 'c':
      return S_ISCHR(st.st_mode);
    case 'd':
      return S_ISDIR(st.st_mode);
    case 'f':
      return S_ISREG(st.st_mode) || (st.st_mode & S_IFMT) == 0;
    case 'p':
      return S_ISFIFO(st.st_mode);
    case 'S':
      return S_ISSOCK(st.st_mode);
    case 'g':
      return (st.st_mode & S_ISGID) != 0;
    case 'u':
      return (st.st_mode & S_ISUID) != 0;
    case 'k':
      return (st.st_mode & S_ISVTX) != 0;
    case 's':
      return st.st_size > 0;
    case 'O':
      return st.st_uid == geteuid();
    case 'G':
      return st.st_gid == getegid();
    case 'N':
      return modified_since_read(st);
  }
  return false;
}

}  // namespace

bool evaluate_unary(parse_state &state) {
  if (state.arg_pos + 1 >= state.arg_count) argument_expected();
  const char letter = state.arg_vector[state.arg_pos][1];
  const char *operand = state.arg_vector[state.arg_pos + 1];
  state.arg_pos += 2;

  struct stat st;
  switch (letter) {
    case 'n':
      return operand[0] != '\0';
    case 'z':
      return operand[0] == '\0';
    case 't':
      return is_terminal(operand);
    case 'r':
      return effective_access(operand, R_OK) != -1;
    case 'w':
      return effective_access(operand, W_OK) != -1;
    case 'x':
      return effective_access(operand, X_OK) != -1;
    // A standalone program has no shell options to report on.
    case 'o':
      return false;
    case 'h':
    case 'L':
      return operand[0] != '\0' && lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
  }

  return stat(operand, &st) == 0 && status_test(letter, st);
}
