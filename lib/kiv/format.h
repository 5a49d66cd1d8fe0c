// The on-disk layout of a kiv database; docs/kiv-format.md tells the whole
// story (commit protocol, locking, recovery, rescue). All integers are
// little-endian; every block in the data area is 16-byte aligned.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kiv.h"

namespace kiv {

static_assert(std::endian::native == std::endian::little,
              "the file format is little-endian and read in place");

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// File header, offset 0, 64 bytes, written once at creation:
//   magic (8) | version (4) | hash size (4) | hash id (4) | hash check (4) |
//   reserved (36) | crc32c of bytes 0..59 (4)
inline constexpr uint8_t kMagic[8] = {0x89, 'K', 'I', 'V', '\r', '\n', 0x1a, '\n'};
inline constexpr uint32_t kVersion = 4;
inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kOffVersion = 8;
inline constexpr size_t kOffHashSize = 12;
inline constexpr size_t kOffHashId = 16;
inline constexpr size_t kOffHashCheck = 20;
inline constexpr size_t kOffHeaderCrc = 60;
inline constexpr uint32_t kHashIdCustom = 0;   // a hash function of the caller's
inline constexpr uint32_t kHashIdDefault = 1;  // kiv's own mix64 hash
inline constexpr char kHashCheckKey[] = "kiv hash check";

// The file header, decoded (format.cc encodes and checks it).
struct FileHeader {
  uint32_t version = 0;
  uint32_t hash_size = 0;
  uint32_t hash_id = 0;
  uint32_t hash_check = 0;
};
// Writes the 64 header bytes, magic and crc included.
void encode_file_header(const FileHeader& h, uint8_t* out);
// Reads 64 header bytes: false (and `why`) for another magic or a failing crc.
bool decode_file_header(const uint8_t* p, FileHeader& h, const char*& why);

// Byte-range lock bytes (advisory; never read or written).
inline constexpr off_t kLockWriter = 96;  // held exclusively by the one writer
inline constexpr off_t kLockData = 97;    // shared by readers, exclusive while applying

// Meta words, patched only through the journal:
//   data end (8) | record count (8) | sequence (8) | data end inverted (8) |
//   free-list heads, one per size class (8 each)
inline constexpr uint64_t kOffDataEnd = 128;
inline constexpr uint64_t kOffCount = 136;
inline constexpr uint64_t kOffSeq = 144;
inline constexpr uint64_t kOffDataEndMirror = 152;
inline constexpr uint64_t kOffFreeHeads = 160;

// Free-space size classes: 16-byte steps up to 1 KiB, then eight per doubling.
inline constexpr uint64_t kMaxBlock = uint64_t{1} << 31;
inline constexpr unsigned kClasses = 64 + 8 * 22;
inline constexpr uint64_t kOffFreeHeadsEnd = kOffFreeHeads + 8 * kClasses;

// The bucket table grows by linear hashing, one bucket at a time. The first
// `hash size` buckets (segment 0) lie at kHeaderPage; segment s >= 1 holds
// buckets [hash size * 2^(s-1), hash size * 2^s) in a table block of the data
// area, whose offset is directory word s - 1. Both are meta words:
//   bucket count (8) | segment directory (8 each)
inline constexpr uint64_t kOffBuckets = kOffFreeHeadsEnd;
inline constexpr unsigned kMaxSegments = 27;
inline constexpr uint64_t kOffSegments = kOffBuckets + 8;
inline constexpr uint64_t kOffMetaEnd = kOffSegments + 8 * kMaxSegments;

// Durable commits (transactions). Each one leaves a durable slot, two of
// them alternating by durable sequence, describing its journal and the
// blocks it appended; one fdatasync puts blocks, journal and slot on disk
// together, and makes the previous durable commit's in-place writes durable
// as well. After a restart (another boot id) the valid slots above the
// applied mark are replayed, oldest first. The first non-durable commit after
// a durable one flushes once and moves the applied mark up, since from then
// on the slots no longer describe the newest state of the words they name.
//   applied mark (8) | boot id of the last writer (16) | two slots (64 each)
inline constexpr uint64_t kOffDurableApplied = kOffMetaEnd;
inline constexpr uint64_t kOffBootId = kOffDurableApplied + 8;
inline constexpr uint64_t kOffDurableSlots = kOffBootId + 16;
inline constexpr uint64_t kDurableSlotBytes = 64;
inline constexpr uint32_t kDurableMagic = 0x4456494b;  // "KIVD"

// A durable slot, 64 bytes:
//   magic (4) | crc32c (4) | durable sequence (8) | journal offset (8) |
//   entry count (8) | appended region start (8) and end (8) | zero (16)
// The crc covers bytes 8..63, the journal's entries and the bytes of the
// appended region, so a slot is valid only when all three reached the disk.
struct DurableSlot {
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint64_t seq = 0;
  uint64_t journal = 0;
  uint64_t count = 0;
  uint64_t region_start = 0;
  uint64_t region_end = 0;
};

inline void encode_durable_slot(const DurableSlot& d, uint8_t* out) {
  std::memset(out, 0, kDurableSlotBytes);
  store32(out, d.magic);
  store32(out + 4, d.crc);
  store64(out + 8, d.seq);
  store64(out + 16, d.journal);
  store64(out + 24, d.count);
  store64(out + 32, d.region_start);
  store64(out + 40, d.region_end);
}

inline DurableSlot decode_durable_slot(const uint8_t* p) {
  return {load32(p),      load32(p + 4),  load64(p + 8), load64(p + 16),
          load64(p + 24), load64(p + 32), load64(p + 40)};
}

inline uint64_t durable_slot_at(uint64_t seq) {
  return kOffDurableSlots + kDurableSlotBytes * (seq % 2);
}

// Commit sequence (a seqlock word): odd while a commit is being applied,
// even otherwise; every commit adds 2. Readers that take no lock read through
// the mapping and keep what they read only when the word was even and
// unchanged before and after. Written only together with the slot.
inline constexpr uint64_t kOffCommitSeq = 2552;

// Journal slot: the commit point. A committed but not yet fully applied
// change has a valid slot; recovery re-applies it (every patch is idempotent).
//   magic (4) | crc32c of length field and entries (4) | entries' offset (8) |
//   entry count (8)
// Two inline journal areas follow it; a durable commit uses the one of its
// durable sequence's parity (the other may still hold the previous durable
// commit's journal), other commits area 0.
inline constexpr uint64_t kOffSlot = 2560;
inline constexpr uint32_t kSlotMagic = 0x4a56494b;  // "KIVJ"
inline constexpr uint64_t kOffInlineJournal = kOffSlot + 24;
inline constexpr uint64_t kInlineEntries = (4096 - kOffInlineJournal) / 32;
inline uint64_t inline_journal(uint64_t area) {
  return kOffInlineJournal + 16 * kInlineEntries * (area % 2);
}
static_assert(kOffMetaEnd <= kOffCommitSeq && kOffCommitSeq + 8 == kOffSlot);
static_assert(kOffDurableSlots + 2 * kDurableSlotBytes <= kOffCommitSeq);

inline constexpr uint64_t kHeaderPage = 4096;  // the bucket table starts here

// Record (block) header, 40 bytes, then key, value, padding to the block size:
//   magic (4) | crc32c (4) | next (8) | key length (4) | value length (4) |
//   block size / 16 (4) | key hash (4) | sequence (8)
// The crc covers bytes 16..39, the key and the value, seeded with the live
// magic; magic and next change in place and are left out of it.
// A free block keeps its size field; its next word links its size class.
inline constexpr uint32_t kLiveMagic = 0x724b4956;  // "VIKr"
inline constexpr uint32_t kFreeMagic = 0x664b4956;  // "VIKf"
// A table block (a segment of buckets) has a record header with empty key,
// value length 8 * buckets, hash 0, and the crc of an empty record over its
// header; its bucket words follow the header.
inline constexpr uint32_t kTableMagic = 0x744b4956;  // "VIKt"
inline constexpr uint64_t kRecordHeader = 40;
inline constexpr uint64_t kMinBlock = 48;
inline constexpr uint64_t kAlign = 16;

// A record (or free, or table) block's header, decoded; size in bytes.
struct RecordHeader {
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint64_t next = 0;
  uint32_t key_len = 0;
  uint32_t value_len = 0;
  uint64_t size = 0;
  uint32_t hash = 0;
  uint64_t seq = 0;
};

inline void encode_record_header(const RecordHeader& r, uint8_t* out) {
  store32(out, r.magic);
  store32(out + 4, r.crc);
  store64(out + 8, r.next);
  store32(out + 16, r.key_len);
  store32(out + 20, r.value_len);
  store32(out + 24, static_cast<uint32_t>(r.size / kAlign));
  store32(out + 28, r.hash);
  store64(out + 32, r.seq);
}

inline RecordHeader decode_record_header(const uint8_t* p) {
  RecordHeader r;
  r.magic = load32(p);
  r.crc = load32(p + 4);
  r.next = load64(p + 8);
  r.key_len = load32(p + 16);
  r.value_len = load32(p + 20);
  r.size = uint64_t{load32(p + 24)} * kAlign;
  r.hash = load32(p + 28);
  r.seq = load64(p + 32);
  return r;
}

inline constexpr uint64_t kDefaultHashSize = KIV_DEFAULT_HASH_SIZE;
inline constexpr uint64_t kMaxHashSize = uint64_t{1} << 27;

inline uint64_t align16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

inline uint64_t data_start(uint64_t hash_size) { return align16(kHeaderPage + 8 * hash_size); }

// Rounds a record's byte count up to its size class; class_of gives the index.
inline uint64_t class_size(uint64_t n) {
  if (n <= 1024) return align16(n < kMinBlock ? kMinBlock : n);
  uint64_t p = std::bit_floor(n);
  uint64_t step = p / 8;
  return (n + step - 1) / step * step;
}

inline unsigned class_of(uint64_t size) {
  if (size <= 1024) return static_cast<unsigned>(size / 16 - 1);
  uint64_t p = std::bit_floor(size);
  unsigned doubling = static_cast<unsigned>(std::countr_zero(p)) - 10;
  return 64 + 8 * doubling + static_cast<unsigned>((size - p) / (p / 8));
}

// The crc of a record: over the live magic, header bytes 16..39, the key
// and the value (format.cc).
uint32_t record_crc(const uint8_t* header, const uint8_t* key, uint64_t key_len,
                    const uint8_t* value, uint64_t value_len);
// The crc of a record as it lies in its block (key and value follow the
// header), over its first `used` bytes: record_crc() in one stream, which
// runs on from crc32c(0, the live magic) = live_crc_seed().
uint32_t live_crc_seed();
uint32_t block_crc(const uint8_t* block, uint64_t used);
// kiv's own hash of a key (mix64, folded to 32 bits); part of the format.
uint32_t default_hash(const Datum* key);

inline uint64_t live_word(uint32_t crc) { return kLiveMagic | (uint64_t{crc} << 32); }
inline constexpr uint64_t kFreeWord = kFreeMagic;

}  // namespace kiv
