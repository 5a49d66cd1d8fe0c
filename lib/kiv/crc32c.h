// CRC-32C (Castagnoli), the checksum of every record, header and journal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Continues a running crc over more bytes: crc32c(crc32c(0, a), b) is the crc
// of a followed by b.
uint32_t crc32c(uint32_t crc, const void* data, size_t length);

// Continues `n` (at most kCrcStreams) running crcs at once, crcs[i] over
// data[i], data[i] + length[i]: the same values as one crc32c() call each,
// but the streams' steps interleave, so that they overlap in the processor
// instead of waiting on one another.
inline constexpr unsigned kCrcStreams = 4;
void crc32c_streams(uint32_t* crcs, const uint8_t* const* data, const size_t* length, unsigned n);

}  // namespace kiv
