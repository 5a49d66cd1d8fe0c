// CRC-32C with the SSE4.2 instruction where the processor has it and a
// table otherwise; both give the same values (RFC 3720, appendix B.4).
#include "crc32c.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kiv {
namespace {

// The reflected form matches the shift-right loops below, which take the lowest bit first.
constexpr uint32_t kPoly = 0x82f63b78;  // reflected Castagnoli polynomial

// Builds the byte table at compile time. Entry i is i shifted right eight times, with the
// polynomial xored in after each shift that drops a 1 bit.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t crc_table(uint32_t crc, const uint8_t* p, size_t n) {
  // One byte per step: the low byte of crc xor the input picks the entry, and the high 24 bits
  // shift down. The caller inverts before and after.
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Takes eight bytes per instruction while eight remain, then single bytes. memcpy loads a word at
// any alignment. The 64-bit instruction keeps its result in the low 32 bits, so the truncation
// loses nothing.
__attribute__((target("sse4.2"))) uint32_t crc_hw(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

// Takes the streams 8 bytes at a time, in turns, as long as all of them
// have 8 bytes left; each finishes alone.
__attribute__((target("sse4.2"))) void streams_hw(uint32_t* crcs, const uint8_t* const* data,
                                                  const size_t* length, unsigned n) {
  uint64_t c[kCrcStreams];
  const uint8_t* p[kCrcStreams];
  size_t common = SIZE_MAX;
  for (unsigned i = 0; i < n; ++i) {
    // The registers start inverted, as crc32c() inverts them, and `common` becomes the shortest
    // length.
    c[i] = ~crcs[i];
    p[i] = data[i];
    common = std::min(common, length[i]);
  }
  // Rounds down to whole words: lengths 21, 17, 30 and 40 give 16.
  common &= ~size_t{7};
  // Interleaves only when all kCrcStreams streams are given; with fewer, each stream runs whole in
  // crc_hw below.
  if (n == kCrcStreams) {
    for (size_t at = 0; at < common; at += 8) {
      uint64_t w[kCrcStreams];
      for (unsigned i = 0; i < kCrcStreams; ++i) std::memcpy(&w[i], p[i] + at, 8);
      for (unsigned i = 0; i < kCrcStreams; ++i) c[i] = __builtin_ia32_crc32di(c[i], w[i]);
    }
  } else {
    common = 0;
  }
  // Each stream finishes its bytes past `common` alone and is inverted back.
  for (unsigned i = 0; i < n; ++i)
    crcs[i] = ~crc_hw(static_cast<uint32_t>(c[i]), p[i] + common, length[i] - common);
}

bool have_hw() {
  // The processor check runs once, at the first call.
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverting on entry and exit lets calls chain: the result of one call is the input of the next.
  crc = ~crc;
#if defined(__x86_64__)
  if (have_hw()) return ~crc_hw(crc, p, length);
#endif
  return ~crc_table(crc, p, length);
}

void crc32c_streams(uint32_t* crcs, const uint8_t* const* data, const size_t* length, unsigned n) {
#if defined(__x86_64__)
  if (have_hw()) return streams_hw(crcs, data, length, n);
#endif
  // Without the instruction, each stream takes its own call.
  for (unsigned i = 0; i < n; ++i) crcs[i] = crc32c(crcs[i], data[i], length[i]);
}

}  // namespace kiv
