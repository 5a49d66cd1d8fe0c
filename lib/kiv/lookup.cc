// The read path: the file as this handle sees it (its own uncommitted batch
// and a dead writer's patches laid over the mapping), blocks read from it,
// and the lookup of a key along its hash chain.
#include <bit>
#include <cstring>

#include "engine.h"

namespace kiv {

const uint8_t* bytes_at(KIV* k, uint64_t off, uint64_t len) {
  const Batch& b = k->batch;
  if (!b.pending.empty() && off + len > b.pending_start) {
    if (off < b.pending_start || len > b.pending.size() ||
        off - b.pending_start > b.pending.size() - len)
      return nullptr;
    return b.pending.data() + (off - b.pending_start);
  }
  return k->file.view(off, len);
}

bool read_word(KIV* k, uint64_t off, uint64_t& out) {
  if (k->batch.active && k->batch.get(off, out)) return true;
  if (!k->recovered.empty()) {
    auto it = k->recovered.find(off);
    if (it != k->recovered.end()) {
      out = it->second;
      return true;
    }
  }
  const uint8_t* p = bytes_at(k, off, 8);
  if (!p) return false;
  out = load64(p);
  return true;
}

Status data_end(KIV* k, uint64_t& out) {
  if (!read_word(k, kOffDataEnd, out)) return corrupt(kOffDataEnd, "header page cut short");
  if (out < k->data_start || out % kAlign != 0)
    return corrupt(kOffDataEnd, "end of data " + std::to_string(out) + " out of range");
  return ok();
}

Status read_block(KIV* k, uint64_t off, uint64_t limit, Block& b) {
  if (off % kAlign != 0 || off < k->data_start || off > limit || limit - off < kMinBlock)
    return corrupt(off, "block offset out of range");
  const uint8_t* h = bytes_at(k, off, kRecordHeader);
  if (!h) return corrupt(off, "block lies past the end of the file");
  static_cast<RecordHeader&>(b) = decode_record_header(h);
  b.off = off;
  // (h is not read past here: a read of a word may move the view.)
  if ((k->batch.active && k->batch.may_hold(off)) || !k->recovered.empty()) {
    uint64_t w0 = uint64_t{b.crc} << 32 | b.magic;
    read_word(k, off, w0);
    read_word(k, off + 8, b.next);
    b.magic = static_cast<uint32_t>(w0);
    b.crc = static_cast<uint32_t>(w0 >> 32);
  }
  if (b.magic != kLiveMagic && b.magic != kFreeMagic && b.magic != kTableMagic &&
      b.magic != kPendingMagic && b.magic != kTombMagic)
    return corrupt(off, "no block starts here");
  if (b.size < kMinBlock || b.size > limit - off) return corrupt(off, "bad block size");
  if (b.magic == kTableMagic && kRecordHeader + uint64_t{b.value_len} > b.size)
    return corrupt(off, "bucket table longer than its block");
  if (b.magic != kLiveMagic) {
    b.key = b.value = nullptr;
    return ok();
  }
  uint64_t used = kRecordHeader + uint64_t{b.key_len} + b.value_len;
  if (used > b.size) return corrupt(off, "record longer than its block");
  const uint8_t* all = bytes_at(k, off, used);
  if (!all) return corrupt(off, "record lies past the end of the file");
  b.key = all + kRecordHeader;
  b.value = b.key + b.key_len;
  return ok();
}

static bool block_crc_ok(const Block& b) {
  return record_crc(b.key - kRecordHeader, b.key, b.key_len, b.value, b.value_len) == b.crc;
}

static uint32_t hash_of(KIV* k, std::string_view key) {
  Datum d{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), key.size()};
  return k->hash_fn ? k->hash_fn(&d) : default_hash(&d);
}

Status find(KIV* k, std::string_view key, bool verify, Found& f, Block* rec) {
  uint32_t h = hash_of(k, key);
  uint64_t limit, buckets;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  if (Status s = bucket_count(k, buckets); !s.ok()) return s;
  uint64_t bucket = bucket_of(k->hash_size, buckets, h);
  uint64_t link;
  if (Status s = bucket_word(k, bucket, limit, link); !s.ok()) return s;
  uint64_t off;
  if (!read_word(k, link, off)) return corrupt(link, "bucket table cut short");
  // No chain can hold more records than fit in the file: more steps is a loop.
  uint64_t steps_left = (limit - k->data_start) / kMinBlock + 1;
  Block b;
  f = Found{};
  f.hash = h;
  f.head = link;
  while (off != 0) {
    if (steps_left-- == 0) return corrupt(off, "hash chain loops");
    if (Status s = read_block(k, off, limit, b); !s.ok()) return s;
    if (!b.live()) return corrupt(off, "hash chain reaches a block that is not a record");
    if (bucket_of(k->hash_size, buckets, b.hash) != bucket)
      return corrupt(off, "record in the wrong hash chain");
    if (b.hash == h && b.key_len == key.size() && std::memcmp(b.key, key.data(), key.size()) == 0) {
      if (verify && !block_crc_ok(b)) return corrupt(off, "record fails its checksum");
      f.found = true;
      f.off = off;
      f.link = link;
      f.next = b.next;
      if (rec) *rec = b;
      return ok();
    }
    link = off + 8;
    off = b.next;
  }
  f.link = link;
  return ok();
}

// The lookup of find(), read straight from the mapping in one pass, for a
// handle with nothing laid over the file (no batch, no dead writer's
// patches) that reads it through the mapping: the reader without locks.
// Every offset is checked before it is read, as find() checks it, so a
// torn read (a commit under way) stays within the mapping; the caller
// throws its result away when the commit sequence moved. Whatever find()
// would report as damage, and whatever lies past the mapping, is `unsure`:
// the caller then asks find().
Quick find_in_place(KIV* k, std::string_view key, bool verify, Block& rec) {
  const uint64_t size = k->file.mapped_size(), start = k->data_start;
  const uint8_t* base = size >= kHeaderPage ? k->file.view(0, size) : nullptr;
  if (!base) return Quick::unsure;
  const uint64_t limit = load64(base + kOffDataEnd), buckets = load64(base + kOffBuckets);
  const uint32_t hash_size = static_cast<uint32_t>(k->hash_size);
  if (limit < start || limit % kAlign != 0 || limit > size || buckets < hash_size ||
      buckets > kMaxHashSize)
    return Quick::unsure;
  // The bucket, as bucket_of() finds it: below 2^27, so in 32 bits.
  const uint32_t n = static_cast<uint32_t>(buckets);
  const uint32_t m = hash_size << (std::bit_width(n / hash_size) - 1);
  auto bucket = [n, m](uint32_t h) {
    uint32_t b = h % (2 * m);
    return b < n ? b : b - m;  // b < 2m, and n >= m
  };
  const uint32_t h = hash_of(k, key), index = bucket(h);
  uint64_t link = kHeaderPage + 8 * uint64_t{index};
  if (index >= hash_size) {
    unsigned s = static_cast<unsigned>(std::bit_width(index / hash_size));
    uint64_t first = uint64_t{hash_size} << (s - 1);
    uint64_t seg = load64(base + kOffSegments + 8 * (s - 1));
    if (seg % kAlign != 0 || seg < start || seg >= limit || limit - seg < kRecordHeader ||
        (limit - seg - kRecordHeader) / 8 < first)
      return Quick::unsure;
    link = seg + kRecordHeader + 8 * (index - first);
  }
  uint64_t off = load64(base + link);
  uint64_t steps_left = (limit - start) / kMinBlock + 1;
  while (off != 0) {
    if (steps_left-- == 0 || off % kAlign != 0 || off < start || off > limit ||
        limit - off < kMinBlock)
      return Quick::unsure;
    const uint8_t* p = base + off;
    const RecordHeader r = decode_record_header(p);
    const uint64_t used = kRecordHeader + uint64_t{r.key_len} + r.value_len;
    if (r.magic != kLiveMagic || r.size < kMinBlock || r.size > limit - off || used > r.size)
      return Quick::unsure;
    if (r.hash == h) {
      if (r.key_len == key.size() && std::memcmp(p + kRecordHeader, key.data(), key.size()) == 0) {
        if (verify && block_crc(p, used) != r.crc) return Quick::unsure;
        static_cast<RecordHeader&>(rec) = r;
        rec.off = off;
        rec.key = p + kRecordHeader;
        rec.value = rec.key + r.key_len;
        return Quick::found;
      }
    } else if (bucket(r.hash) != index) {
      return Quick::unsure;
    }
    off = r.next;
  }
  return Quick::missing;
}

}  // namespace kiv
