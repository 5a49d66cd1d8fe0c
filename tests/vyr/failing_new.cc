// Allocation failure on demand for a test program: the allocation that
// vyrtest::fail_allocation_in says (1 the next one) throws std::bad_alloc,
// in the library as in the test, and those after it succeed again, as they
// would once memory comes free. Kept in a file of its own so that no
// caller sees the replacement inline.
#include <atomic>
#include <cstdlib>
#include <new>

namespace vyrtest {
std::atomic<long> fail_allocation_in{0};
}

void* operator new(std::size_t n) {
  if (vyrtest::fail_allocation_in.load(std::memory_order_relaxed) > 0 &&
      vyrtest::fail_allocation_in.fetch_sub(1, std::memory_order_relaxed) == 1)
    throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
