// Allocation failure on demand for a test program: while
// kivtest::fail_allocations is set, every operator new of the process throws,
// in the library as in the test. Kept in a file of its own so that no caller
// sees the replacement inline.
#include <atomic>
#include <cstdlib>
#include <new>

namespace kivtest {
std::atomic<bool> fail_allocations{false};
std::atomic<long> allocations_before_failure{-1};
}  // namespace kivtest

void* operator new(std::size_t n) {
  if (kivtest::fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (kivtest::allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
      kivtest::allocations_before_failure.fetch_sub(1) == 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
