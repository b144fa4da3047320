// A text the engine got from malloc (a name built by the file-name helpers,
// a link target, a list of directory entries), freed on every path out of
// the scope that holds it.
#pragma once

#include <cstdlib>
#include <memory>

struct text_deleter {
  void operator()(char *text) const { std::free(text); }
};
using owned_text = std::unique_ptr<char, text_deleter>;
