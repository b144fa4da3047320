// The manual pages of this source tree, formatted by groff: their warnings,
// and their text as a reader sees it, for checks that the pages document
// what the programs do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"
#include "tests/locale_fixture.h"

namespace testkit {

inline std::string manual_page_path(std::string_view program) {
  return std::string(BRINDLE_SOURCE_DIR) + "/man/" + std::string(program) + ".1";
}

struct formatted_page {
  bool formatted = false;  // groff ran and succeeded
  std::string text;        // standard output
  std::string warnings;    // standard error
};

// groff -man over the page with extra arguments.
inline formatted_page format_page(const std::string &path, std::vector<std::string> extra) {
  formatted_page page;
  std::string groff = find_command("groff");
  if (groff.empty()) return page;
  run_spec spec;
  spec.argv = {"groff", "-man"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.argv.push_back(path);
  run_result r = run(groff, spec);
  page.formatted = r.status == 0 && r.signal == 0;
  page.text = r.out;
  page.warnings = r.err;
  return page;
}

// The page as plain ASCII text in one very wide column, without
// hyphenation, so that no word is split; every run of white space is
// reduced to one blank.
inline std::string page_text(const std::string &path) {
  formatted_page page = format_page(path, {"-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0"});
  std::string text;
  for (char c : page.text) {
    bool blank = c == ' ' || c == '\t' || c == '\n';
    if (!blank)
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  return text;
}

// True when `token` stands in `text` as a word of its own: after a blank,
// an opening bracket or the start, and before a blank, punctuation, an
// equals sign, a bracket or the end.  So "-b" is not found inside
// "--backup", but "--backup" is found in "--backup[=CONTROL]".
inline bool mentions(const std::string &text, const std::string &token) {
  auto opens = [](char c) { return c == ' ' || c == '(' || c == '['; };
  auto closes = [](char c) {
    return c == ' ' || c == ',' || c == '.' || c == ';' || c == ':' || c == ')' || c == ']' ||
           c == '[' || c == '=';
  };
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    std::size_t end = at + token.size();
    if ((at == 0 || opens(text[at - 1])) && (end == text.size() || closes(text[end]))) return true;
  }
  return false;
}

}  // namespace testkit
