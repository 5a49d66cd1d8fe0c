/*
 * Turns the catalog's UTF-16 and 8-bit strings into UTF-8 text. from_utf16 reads code units in the
 * byte order given, joins surrogate pairs and encodes each code point with put_utf8. from_raw8
 * keeps bytes that is_utf8 accepts and otherwise widens each byte, through the table for
 * 0x80..0x9f, before encoding it. Neither result holds a zero byte.
 */
#include "text.h"

#include <cstdint>

namespace sigl::text {

namespace {

// Encodes one code point in 1 to 4 bytes; callers pass at most U+10FFFF. For example, U+00E9 takes
// the two-byte branch and yields 0xC3 0xA9.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(der::Bytes s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i is below the size, so this cannot wrap; it rejects a sequence cut off by the end.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Lead bytes from 0xC2 already exclude overlong two-byte forms; this catches the overlong
    // three- and four-byte forms, and the leads 0xF1..0xF4 reaching past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// Windows-1252 at 0x80..0x9f; the five unassigned bytes keep their C1 code
// points, as the code page's own converter does.
constexpr uint16_t kCp1252High[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

}  // namespace

std::optional<std::string> from_utf16(der::Bytes bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  // Empty input gives end 0 and an empty string.
  const size_t end = units > 0 && unit(units - 1) == 0 ? units - 1 : units;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    uint32_t cp = unit(i);
    if (cp == 0 || (cp >= 0xdc00 && cp <= 0xdfff)) return std::nullopt;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (i + 1 >= end) return std::nullopt;
      const uint32_t low = unit(++i);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      // For example, 0xD83D then 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    put_utf8(out, cp);
  }
  return out;
}

std::optional<std::string> from_raw8(der::Bytes bytes) {
  if (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  for (uint8_t b : bytes)
    if (b == 0) return std::nullopt;
  if (is_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  std::string out;
  // Bytes outside 0x80..0x9f keep their own value as the code point.
  for (uint8_t b : bytes) put_utf8(out, b >= 0x80 && b < 0xa0 ? kCp1252High[b - 0x80] : b);
  return out;
}

}  // namespace sigl::text
