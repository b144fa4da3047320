#include "copy/overwrite_question.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/i18n.h"
#include "support/quote.h"

void ask_overwrite(const char *name, const struct stat *status) {
  if (euidaccess(name, W_OK) != 0) {
    std::fprintf(stderr, _("%s: overwrite %s, overriding mode %04lo? "), program_invocation_name,
                 quote_arg(name), static_cast<unsigned long>(status->st_mode & 07777));
  } else {
    std::fprintf(stderr, _("%s: overwrite %s? "), program_invocation_name, quote_arg(name));
  }
}

bool read_yes_answer() {
  // Long enough for any answer a person types; the rest of the line is
  // read and dropped so that the next question starts on a new line.
  constexpr std::size_t longest_answer = 127;
  char answer[longest_answer + 1];
  std::size_t stored = 0;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (stored == 0 && std::isspace(c)) continue;
    if (stored < longest_answer) answer[stored++] = static_cast<char>(c);
  }
  answer[stored] = '\0';
  return rpmatch(answer) == 1;
}
