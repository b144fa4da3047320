#include "test/unary_tests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "support/i18n.h"
#include "test/binary_operators.h"
#include "test/effective_access.h"
#include "test/integer_arg.h"
#include "test/parse_state.h"

namespace {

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

}  // namespace

bool evaluate_unary() {
  if (arg_pos + 1 >= arg_count) argument_expected();
  const char letter = arg_vector[arg_pos][1];
  const char *operand = arg_vector[arg_pos + 1];
  arg_pos += 2;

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

  if (stat(operand, &st) != 0) return false;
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
