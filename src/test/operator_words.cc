#include "test/operator_words.h"

#include <cstring>

bool is_binary_operator(const char *token) {
  if (token[0] == '=') return token[1] == '\0';
  if (token[0] == '!') return token[1] == '=' && token[2] == '\0';
  if (token[0] != '-' || token[1] == '\0' || token[2] == '\0' || token[3] != '\0') return false;
  static constexpr const char *words[] = {"nt", "ot", "ef", "eq", "ne", "lt", "le", "gt", "ge"};
  for (const char *word : words)
    if (token[1] == word[0] && token[2] == word[1]) return true;
  return false;
}

bool is_unary_operator(const char *token) {
  // strchr would also find the terminating zero, so rule it out first.
  return token[1] != '\0' && std::strchr("GLNOSabcdefghknoprstuwxz", token[1]) != nullptr;
}
