// Names of the cases of parameterised tests, in GoogleTest's form: the
// words of a case's own name in CamelCase, whatever separates them there.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testkit {

// Each run of letters and digits with its first letter made a capital,
// and everything between them left out: "numbered backups, links refused"
// and "numbered_backups_links_refused" are both
// "NumberedBackupsLinksRefused", "no /proc" is "NoProc".
inline std::string test_name(std::string_view words) {
  std::string name;
  bool word_starts = true;
  for (const char c : words) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte)) {
      word_starts = true;
      continue;
    }
    name += word_starts ? static_cast<char>(std::toupper(byte)) : c;
    word_starts = false;
  }
  return name;
}

// The name of a case whose record has a `name`, for INSTANTIATE_TEST_SUITE_P.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return test_name(info.param.name);
}

}  // namespace testkit
