// CRC-32C (Castagnoli), the checksum of every record, header and journal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Continues a running crc over more bytes: crc32c(crc32c(0, a), b) is the crc
// of a followed by b.
uint32_t crc32c(uint32_t crc, const void* data, size_t length);

}  // namespace kiv
