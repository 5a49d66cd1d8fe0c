#include "dhcp_message.h"

const std::uint8_t* seek_option(const std::uint8_t* first, const std::uint8_t* end,
                                std::uint8_t code, std::uint8_t min_length) {
  const std::uint8_t* p = first;
  while (p < end) {
    if (*p == dhcp_option_end) return nullptr;
    if (*p == dhcp_option_pad) {
      ++p;
      continue;
    }
    // A code byte, a length byte and at least one more byte must be there
    // before the length is trusted.
    if (end - p < 3) return nullptr;
    std::size_t length = p[1];
    if (static_cast<std::size_t>(end - p) < 2 + length) return nullptr;
    if (*p == code && length >= min_length) return p;
    p += 2 + length;
  }
  return nullptr;
}
