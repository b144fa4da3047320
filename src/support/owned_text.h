// Blocks from malloc (names built by the file-name helpers, backup names,
// link targets, lists of directory entries) freed on every path out of the
// scope that holds them.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
  void operator()(void *block) const { std::free(block); }
};
using owned_text = std::unique_ptr<char, free_deleter>;
