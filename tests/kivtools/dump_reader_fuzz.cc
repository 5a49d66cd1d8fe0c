// Feeds arbitrary bytes to the dump text reader and reads records until a
// clean end or malformed text, twice: once with the whole input in one
// buffer of exactly its size, so that a read past the input is caught, and
// once in small pieces through a small buffer, so that every field, escape
// and line is cut at some buffer boundary. Both readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dumptext.h"

namespace {

struct reading {
  std::vector<std::string> fields;  // key, value, key, value, ...
  read_outcome last;
  int error;
  bool operator==(const reading&) const = default;
};

reading read_all(std::span<const uint8_t> text, std::size_t piece, std::size_t capacity) {
  std::size_t at = 0;
  dump_reader in(
      [&](std::span<char> into) -> ssize_t {
        const std::size_t n = std::min({piece, into.size(), text.size() - at});
        if (n > 0) std::memcpy(into.data(), text.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
      },
      capacity);
  // Declared lengths far beyond any input are refused up front, so that the
  // fuzzer does not spend itself on allocations the input cannot fill.
  const uint64_t limit = 1 << 20;
  reading r;
  for (;;) {
    Datum key, value;
    r.last = in.read_record(&key, &value, limit);
    if (r.last != read_outcome::record) {
      if (key.bytes != nullptr || value.bytes != nullptr) std::abort();
      break;
    }
    // The reader hands on exactly the declared lengths, with real storage.
    if (key.bytes == nullptr || value.bytes == nullptr) std::abort();
    r.fields.emplace_back(reinterpret_cast<const char*>(key.bytes), key.length);
    r.fields.emplace_back(reinterpret_cast<const char*>(value.bytes), value.length);
    std::free(key.bytes);
    std::free(value.bytes);
  }
  r.error = in.error();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  const reading whole = read_all(text, size, size);
  const std::size_t piece = 1 + size % 7;
  if (read_all(text, piece, 1 + size % 13) != whole) std::abort();
  return 0;
}
