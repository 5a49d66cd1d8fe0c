// Feeds arbitrary bytes to the dump text reader as standard input would, and
// reads records until a clean end or malformed text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dumptext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // a memory stream needs at least one byte
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  // Declared lengths far beyond any input are refused up front, so that the
  // fuzzer does not spend itself on allocations the input cannot fill.
  const uint64_t limit = 1 << 20;
  for (;;) {
    Datum key, value;
    read_outcome r = read_record(in, &key, &value, limit);
    if (r != read_outcome::record) break;
    // The reader hands on exactly the declared lengths, with real storage.
    if (key.bytes == nullptr || value.bytes == nullptr) std::abort();
    std::free(key.bytes);
    std::free(value.bytes);
  }
  std::fclose(in);
  return 0;
}
