// Memory the C library allocated (malloc, and the libraries that hand out
// malloc'ed bytes such as kiv_fetch), owned until free().
#pragma once

#include <cstdlib>
#include <memory>

namespace util {

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using unique_malloced = std::unique_ptr<T, free_deleter>;

}  // namespace util
