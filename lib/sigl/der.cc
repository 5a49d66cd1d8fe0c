/*
 * A minimal DER reader. Reader walks a byte span one element at a time and returns each element's
 * tag, content and whole encoding as views into the input without copying. parse_single requires a
 * span to be exactly one element of a given tag. oid_is compares OID contents by encoding dotted
 * text, and to_u32 reads INTEGER contents into 32 bits.
 */
#include "der.h"

#include <algorithm>
#include <string>
#include <vector>

namespace sigl::der {

// Only single-byte tags are read. For example, 04 81 90 gives tag 04 and one long-form length
// octet, so the content is 0x90 = 144 bytes. The element is consumed only when it fits in what
// remains.
std::optional<Tlv> Reader::next() {
  if (rest_.size() < 2) return std::nullopt;
  const uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers do not occur here
  size_t pos = 1;
  size_t length = rest_[pos++];
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; more than four length
    // octets would describe more bytes than any catalog holds.
    if (count == 0 || count > 4 || rest_.size() - pos < count) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | rest_[pos++];
  }
  if (rest_.size() - pos < length) return std::nullopt;
  Tlv tlv;
  tlv.tag = tag;
  tlv.content = rest_.subspan(pos, length);
  tlv.whole = rest_.first(pos + length);
  rest_ = rest_.subspan(pos + length);
  return tlv;
}

// On a tag mismatch nothing is consumed, so callers can test for optional fields.
std::optional<Tlv> Reader::next(uint8_t tag) {
  if (!next_is(tag)) return std::nullopt;
  return next();
}

std::optional<Tlv> parse_single(Bytes bytes, uint8_t tag) {
  Reader r(bytes);
  auto tlv = r.next(tag);
  if (!tlv || !r.at_end()) return std::nullopt;
  return tlv;
}

namespace {

// Encodes dotted text as OBJECT IDENTIFIER contents; empty on bad text.
std::vector<uint8_t> encode_oid(std::string_view dotted) {
  // Encodes "1.2.840" as 2a 86 48. The first two arcs combine to 1*40+2 = 42 = 0x2a, and 840 =
  // 6*128+72 splits into 7-bit groups 0x86 0x48, with the high bit marking every group but the
  // last.
  std::vector<uint64_t> arcs;
  uint64_t value = 0;
  bool digits = false;
  for (char c : dotted) {
    if (c == '.') {
      if (!digits) return {};
      arcs.push_back(value);
      value = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  arcs.push_back(value);
  if (arcs.size() < 2) return {};
  std::vector<uint8_t> out;
  auto put = [&out](uint64_t arc) {
    uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(arc & 0x7f);
      arc >>= 7;
    } while (arc != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

}  // namespace

bool oid_is(Bytes content, std::string_view dotted) {
  const std::vector<uint8_t> want = encode_oid(dotted);
  return !want.empty() && want.size() == content.size() &&
         std::equal(want.begin(), want.end(), content.begin());
}

// Negative values are sign-extended, so 80 gives 0xffffff80. Five bytes are allowed only with a
// leading 00, so 00 80 00 00 00 gives 0x80000000.
std::optional<uint32_t> to_u32(Bytes content) {
  if (content.empty()) return std::nullopt;
  const bool negative = content[0] & 0x80;
  if (content.size() > 5 || (content.size() == 5 && content[0] != 0)) return std::nullopt;
  if (content.size() == 5) content = content.subspan(1);  // 0x00 before a high bit
  uint32_t value = negative ? 0xffffffffu : 0;
  for (uint8_t b : content) value = (value << 8) | b;
  return value;
}

}  // namespace sigl::der
