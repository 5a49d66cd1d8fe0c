// Allocation failure on demand for a test program: while
// kivtest::fail_allocations is set, every operator new of the process throws,
// in the library as in the test. Kept in a file of its own so that no caller
// sees the replacement inline.
#include <atomic>
#include <cstdlib>
#include <new>

namespace kivtest {
std::atomic<bool> fail_allocations{false};
}

void* operator new(std::size_t n) {
  if (kivtest::fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
