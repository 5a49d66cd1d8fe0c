// Reading blocks, finding keys, and the write path: stores and deletes
// gather their changes in a batch, and a commit makes a batch part of the
// file through the journal.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crc32c.h"
#include "engine.h"

namespace kiv {

uint32_t record_crc(const uint8_t* header, const uint8_t* key, uint64_t key_len,
                    const uint8_t* value, uint64_t value_len) {
  uint8_t magic[4];
  store32(magic, kLiveMagic);
  uint32_t c = crc32c(0, magic, 4);
  c = crc32c(c, header + 16, kRecordHeader - 16);
  c = crc32c(c, key, key_len);
  return crc32c(c, value, value_len);
}

uint32_t default_hash(const Datum* key) {
  // A 64-bit multiply-xorshift mix over 8-byte words, folded to 32 bits.
  // Its values are part of the file format: never change it.
  constexpr uint64_t m = 0x9e3779b97f4a7c15ULL;
  const uint8_t* p = key->bytes;
  uint64_t n = key->length;
  uint64_t h = 0x2545f4914f6cdd1dULL ^ (n * m);
  while (n >= 8) {
    h = (h ^ load64(p)) * m;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (uint64_t i = 0; i < n; ++i) tail |= uint64_t{p[i]} << (8 * i);
  h = (h ^ tail) * m;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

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

Status flush_pending(KIV* k) {
  Batch& b = k->batch;
  if (b.pending.empty()) return ok();
  if (!k->file.reserve(b.pending_start + b.pending.size()) ||
      !k->file.write_at(b.pending.data(), b.pending.size(), b.pending_start))
    return io_error("write");
  b.appended_end = std::max(b.appended_end, b.pending_start + b.pending.size());
  b.pending.clear();
  return ok();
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
  b.off = off;
  uint64_t w0 = load64(h);
  b.next = load64(h + 8);
  if (k->batch.active || !k->recovered.empty()) {
    read_word(k, off, w0);
    read_word(k, off + 8, b.next);
  }
  b.magic = static_cast<uint32_t>(w0);
  b.crc = static_cast<uint32_t>(w0 >> 32);
  b.key_len = load32(h + 16);
  b.value_len = load32(h + 20);
  b.size = uint64_t{load32(h + 24)} * kAlign;
  b.hash = load32(h + 28);
  b.seq = load64(h + 32);
  if (b.magic != kLiveMagic && b.magic != kFreeMagic) return corrupt(off, "no block starts here");
  if (b.size < kMinBlock || b.size > limit - off) return corrupt(off, "bad block size");
  if (b.magic == kFreeMagic) {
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
  uint64_t bucket = h % k->hash_size;
  uint64_t link = kHeaderPage + 8 * bucket;
  uint64_t limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  uint64_t off;
  if (!read_word(k, link, off)) return corrupt(link, "bucket table cut short");
  // No chain can hold more records than fit in the file: more steps is a loop.
  uint64_t steps_left = (limit - k->data_start) / kMinBlock + 1;
  Block b;
  f = Found{};
  f.hash = h;
  while (off != 0) {
    if (steps_left-- == 0) return corrupt(off, "hash chain loops");
    if (Status s = read_block(k, off, limit, b); !s.ok()) return s;
    if (!b.live()) return corrupt(off, "hash chain reaches a free block");
    if (b.hash % k->hash_size != bucket) return corrupt(off, "record in the wrong hash chain");
    if (b.hash == h && b.key_len == key.size() && std::memcmp(b.key, key.data(), key.size()) == 0) {
      if (verify && !block_crc_ok(b)) return corrupt(off, "record fails its checksum");
      f = Found{true, off, link, b.next, h};
      if (rec) *rec = b;
      return ok();
    }
    link = off + 8;
    off = b.next;
  }
  f.link = link;
  return ok();
}

namespace {

constexpr size_t kPendingLimit = 4 << 20;

uint64_t word_or_zero(KIV* k, uint64_t off) {
  uint64_t v = 0;
  read_word(k, off, v);
  return v;
}

// Takes a block of exactly `size` bytes off its free list, or 0 when the list
// is empty. A damaged list is dropped (its space leaks) rather than trusted.
uint64_t pop_free(KIV* k, uint64_t size, uint64_t limit) {
  uint64_t head = kOffFreeHeads + 8 * class_of(size);
  uint64_t off = word_or_zero(k, head);
  if (off == 0) return 0;
  Block b;
  if (!read_block(k, off, limit, b).ok() || b.magic != kFreeMagic || b.size != size) {
    k->batch.set(head, 0);
    return 0;
  }
  uint64_t next = b.next;
  if (next != 0 && (next % kAlign != 0 || next < k->data_start || next >= limit)) next = 0;
  k->batch.set(head, next);
  return off;
}

}  // namespace

Status store(KIV* k, std::string_view key, const Datum* parts, int count, int flag) {
  uint64_t value_len = 0;
  for (int i = 0; i < count; ++i) value_len += parts[i].length;
  if (key.size() > UINT32_MAX || value_len > UINT32_MAX ||
      kRecordHeader + key.size() + value_len > kMaxBlock)
    return error(KIV_ERR_EINVAL, "record too large");

  Found f;
  if (Status s = find(k, key, false, f, nullptr); !s.ok()) return s;
  if (f.found && flag == KIV_INSERT) return error(KIV_ERR_EXISTS, "key exists already");

  uint64_t limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  uint64_t used = kRecordHeader + key.size() + value_len;
  uint64_t size = class_size(used);
  uint64_t off = pop_free(k, size, limit);
  bool reused = off != 0;
  if (!reused) off = limit;

  uint64_t seq = word_or_zero(k, kOffSeq) + 1;
  uint64_t bucket_word = kHeaderPage + 8 * (f.hash % k->hash_size);
  // A new key goes to the head of its chain; a new version takes the place
  // of the old one.
  uint64_t next = f.found ? f.next : word_or_zero(k, bucket_word);
  uint64_t link = f.found ? f.link : bucket_word;

  std::vector<uint8_t>& img = k->scratch;
  img.resize(used);
  uint8_t* h = img.data();
  store32(h + 16, static_cast<uint32_t>(key.size()));
  store32(h + 20, static_cast<uint32_t>(value_len));
  store32(h + 24, static_cast<uint32_t>(size / kAlign));
  store32(h + 28, f.hash);
  store64(h + 32, seq);
  if (!key.empty()) std::memcpy(h + kRecordHeader, key.data(), key.size());
  uint8_t* v = h + kRecordHeader + key.size();
  for (int i = 0; i < count; ++i) {
    if (parts[i].length) std::memcpy(v, parts[i].bytes, parts[i].length);
    v += parts[i].length;
  }
  uint32_t crc =
      record_crc(h, h + kRecordHeader, key.size(), h + kRecordHeader + key.size(), value_len);
  store64(h, live_word(crc));
  store64(h + 8, next);

  Batch& bt = k->batch;
  if (reused) {
    // The block stays free, and its free-list word intact, until the commit
    // patches its first two words.
    if (!k->file.write_at(h + 16, used - 16, off + 16)) return io_error("write");
    bt.set(off, live_word(crc));
    bt.set(off + 8, next);
  } else {
    // Past the end of data nothing refers to the block until the commit;
    // appends are gathered and written in large pieces.
    if (bt.pending.empty()) bt.pending_start = off;
    bt.pending.insert(bt.pending.end(), h, h + used);
    bt.pending.resize(bt.pending.size() + (size - used));
    if (bt.pending.size() >= kPendingLimit) {
      if (Status s = flush_pending(k); !s.ok()) return s;
    }
    bt.set(kOffDataEnd, off + size);
    bt.set(kOffDataEndMirror, ~(off + size));
  }
  bt.set(link, off);
  if (f.found) {
    bt.set(f.off, kFreeWord);
    bt.freed.push_back(f.off);
  } else {
    bt.set(kOffCount, word_or_zero(k, kOffCount) + 1);
  }
  bt.set(kOffSeq, seq);
  k->mutations++;
  return ok();
}

Status remove(KIV* k, std::string_view key) {
  Found f;
  if (Status s = find(k, key, false, f, nullptr); !s.ok()) return s;
  if (!f.found) return error(KIV_ERR_NOEXIST, "no such key");
  Batch& bt = k->batch;
  bt.set(f.link, f.next);
  bt.set(f.off, kFreeWord);
  bt.freed.push_back(f.off);
  bt.set(kOffCount, word_or_zero(k, kOffCount) - 1);
  k->mutations++;
  return ok();
}

}  // namespace kiv
