// A bounds-checked reader of DER (X.690) for the structures this library
// decodes by hand. Only low tag numbers and definite lengths are accepted;
// every length is checked against the bytes that enclose it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sigl::der {

using Bytes = std::span<const uint8_t>;

// Identifier octets used here.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBmpString = 0x1e;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0 = 0xa0;  // [0], constructed

// One element: its identifier octet, its contents octets, and the whole
// encoding (identifier, length and contents).
struct Tlv {
  uint8_t tag = 0;
  Bytes content;
  Bytes whole;
};

// Walks the elements that follow each other in a byte range.
class Reader {
 public:
  explicit Reader(Bytes bytes) : rest_(bytes) {}
  bool at_end() const { return rest_.empty(); }
  bool next_is(uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }
  // The next element, or nullopt when it is malformed or runs past the end.
  std::optional<Tlv> next();
  // The next element, which must carry `tag`.
  std::optional<Tlv> next(uint8_t tag);

 private:
  Bytes rest_;
};

// Exactly one element filling `bytes`, carrying `tag`.
std::optional<Tlv> parse_single(Bytes bytes, uint8_t tag);

// True when the contents of an OBJECT IDENTIFIER encode the dotted text.
bool oid_is(Bytes content, std::string_view dotted);

// An INTEGER's contents as 32 bits: any value from -2^31 to 2^32-1, negative
// values kept as their two's complement. Nullopt when it does not fit.
std::optional<uint32_t> to_u32(Bytes content);

}  // namespace sigl::der
