/*
 * Classifies operator tokens by their characters alone, keeping no state between calls.
 */
#include "test/operator_words.h"

bool is_binary_operator(const char *token) {
  if (token[0] == '=') return token[1] == '\0';
  if (token[0] == '!') return token[1] == '=' && token[2] == '\0';
  // Each character is read only once the earlier ones are known to be non-zero, so "-e" stops at
  // token[2], its terminator.
  if (token[0] != '-' || token[1] == '\0' || token[2] == '\0' || token[3] != '\0') return false;
  static constexpr const char *words[] = {"nt", "ot", "ef", "eq", "ne", "lt", "le", "gt", "ge"};
  for (const char *word : words)
    if (token[1] == word[0] && token[2] == word[1]) return true;
  return false;
}

bool is_unary_operator(const char *token) {
  // A plain search: strchr would also match the terminating zero.
  for (const char *letter = "GLNOSabcdefghknoprstuwxz"; *letter != '\0'; ++letter)
    if (*letter == token[1]) return true;
  return false;
}
