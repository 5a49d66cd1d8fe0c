// The value of a hexadecimal digit of either case.
#pragma once

#include <array>
#include <cstdint>

namespace util {

namespace detail {
inline constexpr std::array<std::int8_t, 256> hex_values = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();
}  // namespace detail

// 0 to 15, or -1 when `c` is no hexadecimal digit (a char converts to the
// byte it holds). A table look-up: the dump text reader calls it for every
// escaped byte.
constexpr int hex_value(unsigned char c) noexcept { return detail::hex_values[c]; }

// The byte that two hexadecimal digits `hi` and `lo` spell, or -1 when
// either is no digit.
constexpr int hex_byte(unsigned char hi, unsigned char lo) noexcept {
  int h = hex_value(hi), l = hex_value(lo);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

}  // namespace util
