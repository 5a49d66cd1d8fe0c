// The functions whose results are part of the file format: the record
// checksum and kiv's own hash.
#include "format.h"

#include "crc32c.h"

namespace kiv {

// Seeds with the live magic rather than the stored one and starts at header byte 16. The crc
// therefore stays valid as magic and next change in place.
uint32_t record_crc(const uint8_t* header, const uint8_t* key, uint64_t key_len,
                    const uint8_t* value, uint64_t value_len) {
  uint8_t magic[4];
  store32(magic, kLiveMagic);
  uint32_t c = crc32c(0, magic, 4);
  c = crc32c(c, header + 16, kRecordHeader - 16);
  c = crc32c(c, key, key_len);
  return crc32c(c, value, value_len);
}

uint32_t live_crc_seed() {
  // Computed once, at the first call.
  static const uint32_t seed = [] {
    uint8_t magic[4];
    store32(magic, kLiveMagic);
    return crc32c(0, magic, 4);
  }();
  return seed;
}

// Continues from the seed over bytes 16..used. It equals record_crc() when key and value follow
// the header and used is 40 plus their lengths.
uint32_t block_crc(const uint8_t* block, uint64_t used) {
  return crc32c(live_crc_seed(), block + 16, used - 16);
}

void encode_file_header(const FileHeader& h, uint8_t* out) {
  // Reserved bytes are zeroed so the crc over bytes 0..59 depends only on the fields.
  std::memset(out, 0, kHeaderBytes);
  std::memcpy(out, kMagic, sizeof kMagic);
  store32(out + kOffVersion, h.version);
  store32(out + kOffHashSize, h.hash_size);
  store32(out + kOffHashId, h.hash_id);
  store32(out + kOffHashCheck, h.hash_check);
  store32(out + kOffHeaderCrc, crc32c(0, out, kOffHeaderCrc));
}

bool decode_file_header(const uint8_t* p, FileHeader& h, const char*& why) {
  // The magic is checked first, so another kind of file is reported as such rather than as
  // damaged.
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
    why = "not a kiv database";
    return false;
  }
  if (crc32c(0, p, kOffHeaderCrc) != load32(p + kOffHeaderCrc)) {
    why = "file header damaged";
    return false;
  }
  h.version = load32(p + kOffVersion);
  h.hash_size = load32(p + kOffHashSize);
  h.hash_id = load32(p + kOffHashId);
  h.hash_check = load32(p + kOffHashCheck);
  return true;
}

uint32_t default_hash(const Datum* key) {
  // A 64-bit multiply-xorshift mix over 8-byte words, folded to 32 bits.
  // Its values are part of the file format: never change it.
  constexpr uint64_t m = 0x9e3779b97f4a7c15ULL;
  const uint8_t* p = key->bytes;
  uint64_t n = key->length;
  // The length enters the seed, so keys that differ only in trailing zero bytes still hash apart.
  uint64_t h = 0x2545f4914f6cdd1dULL ^ (n * m);
  while (n >= 8) {
    h = (h ^ load64(p)) * m;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  // The last 0 to 7 bytes are packed little-endian into one word. An 11-byte key takes one word
  // round and a 3-byte tail.
  for (uint64_t i = 0; i < n; ++i) tail |= uint64_t{p[i]} << (8 * i);
  h = (h ^ tail) * m;
  // These final steps mix the high bits into the low 32 that the cast keeps.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

}  // namespace kiv
