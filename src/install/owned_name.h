// A name allocated with malloc (by the file-name helpers, or here), freed
// on every path out of the scope that holds it.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
  void operator()(char *name) const { std::free(name); }
};
using owned_name = std::unique_ptr<char, free_deleter>;
