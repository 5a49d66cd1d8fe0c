// Base64 (RFC 4648, the standard alphabet, with padding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

namespace detail {
inline constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<std::int8_t, 256> base64_values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();
}  // namespace detail

inline std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const char* abc = detail::base64_alphabet;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 |
                      static_cast<std::uint8_t>(in[i + 1]) << 8 |
                      static_cast<std::uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  if (i < in.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? abc[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The most bytes that decoding `size` characters yields: room enough for
// base64_decode() below.
constexpr std::size_t base64_decoded_bound(std::size_t size) { return size / 4 * 3; }

// Decodes `in` into `out`, which has room for base64_decoded_bound() bytes:
// the number of bytes written, or nullopt when `in` is no base64 (a length
// not a multiple of 4, a character outside the alphabet, padding anywhere
// but in the last two places of the end).
inline std::optional<std::size_t> base64_decode(std::string_view in, char* out) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = detail::base64_values[static_cast<unsigned char>(c)];
      if (d < 0 || pad) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out[n++] = static_cast<char>(v >> 16);
    if (pad < 2) out[n++] = static_cast<char>(v >> 8);
    if (pad < 1) out[n++] = static_cast<char>(v);
  }
  return n;
}

// The same into a string, replaced; false when `in` is no base64.
inline bool base64_decode(std::string_view in, std::string& out) {
  out.resize(base64_decoded_bound(in.size()));
  auto n = base64_decode(in, out.data());
  out.resize(n ? *n : 0);
  return n.has_value();
}

}  // namespace util
