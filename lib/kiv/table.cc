// The bucket table and its growth by linear hashing. A database starts with
// `hash size` buckets (its floor); whenever the records outnumber the
// buckets, the next bucket in turn is split in two, so that chains stay
// short at any size and no store ever rehashes more than one short chain.
//
// With n buckets and m the largest hash size * 2^L not above n, a hash h
// belongs in bucket h mod 2m when that is below n, else in h mod m. Splitting
// bucket n - m moves the records whose h mod 2m is n into the new bucket n.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "engine.h"

namespace kiv {
namespace {

uint64_t level_size(uint64_t hash_size, uint64_t buckets) {
  return hash_size << (std::bit_width(buckets / hash_size) - 1);
}

// The segment holding bucket `index` (>= hash size), and its first bucket.
unsigned segment_of(uint64_t hash_size, uint64_t index, uint64_t& first) {
  unsigned s = static_cast<unsigned>(std::bit_width(index / hash_size));
  first = hash_size << (s - 1);
  return s;
}

uint64_t directory_word(unsigned segment) { return kOffSegments + 8 * (segment - 1); }

Status put_if_changed(KIV* k, uint64_t off, uint64_t value) {
  uint64_t now = 0;
  if (read_word(k, off, now) && now == value) return ok();
  return put_word(k, off, value);
}

// Appends an empty table block for segment `s` at the end of data and
// enters it in the directory. Written at once: past the end of data nothing
// refers to it until the commit.
Status add_segment(KIV* k, unsigned s, uint64_t buckets) {
  Batch& bt = k->batch;
  if (Status st = flush_pending(k); !st.ok()) return st;
  uint64_t at;
  if (Status st = data_end(k, at); !st.ok()) return st;
  uint64_t bytes = align16(kRecordHeader + 8 * buckets);
  uint8_t h[kRecordHeader];
  RecordHeader r;
  r.magic = kTableMagic;
  r.value_len = static_cast<uint32_t>(8 * buckets);
  r.size = bytes;
  encode_record_header(r, h);
  store32(h + 4, record_crc(h, nullptr, 0, nullptr, 0));
  if (!k->file.reserve(at + bytes) || !k->file.write_at(h, sizeof h, at) ||
      !k->file.wipe(at + kRecordHeader, bytes - kRecordHeader))
    return io_error("write");
  // Its words are written one at a time as the buckets come into use.
  k->file.populate(at, bytes, true);
  bt.appended_end = std::max(bt.appended_end, at + bytes);
  bt.set(kOffDataEnd, at + bytes);
  bt.set(kOffDataEndMirror, ~(at + bytes));
  bt.set(directory_word(s), at);
  return ok();
}

}  // namespace

Status bucket_count(KIV* k, uint64_t& n) {
  if (!read_word(k, kOffBuckets, n)) return corrupt(kOffBuckets, "header page cut short");
  if (n < k->hash_size || n > kMaxHashSize)
    return corrupt(kOffBuckets, "bucket count " + std::to_string(n) + " out of range");
  return ok();
}

uint64_t bucket_of(uint64_t hash_size, uint64_t buckets, uint32_t hash) {
  uint64_t m = level_size(hash_size, buckets);
  uint64_t b = hash % (2 * m);
  return b < buckets ? b : hash % m;
}

Status bucket_word(KIV* k, uint64_t index, uint64_t limit, uint64_t& off) {
  if (index < k->hash_size) {
    off = kHeaderPage + 8 * index;
    return ok();
  }
  uint64_t first;
  unsigned s = segment_of(k->hash_size, index, first);
  uint64_t at = directory_word(s);
  uint64_t seg;
  if (!read_word(k, at, seg)) return corrupt(at, "header page cut short");
  // A segment holds as many buckets as all segments before it.
  if (seg % kAlign != 0 || seg < k->data_start || seg >= limit || limit - seg < kRecordHeader ||
      (limit - seg - kRecordHeader) / 8 < first)
    return corrupt(at, "bucket table segment out of range");
  off = seg + kRecordHeader + 8 * (index - first);
  return ok();
}

Status grow(KIV* k) {
  KIV_REQUIRE(may_write(k));
  uint64_t n, count = 0;
  if (Status s = bucket_count(k, n); !s.ok()) return s;
  read_word(k, kOffCount, count);
  if (count <= n || n >= kMaxHashSize) return ok();
  uint64_t m = level_size(k->hash_size, n), split = n - m;
  uint64_t limit, from;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  if (Status s = bucket_word(k, split, limit, from); !s.ok()) return s;

  // The chain to split, in order, and which records move. A damaged chain is
  // left as it is (its reader reports it); the table then does not grow.
  struct Member {
    uint64_t off;
    bool moves;
  };
  std::vector<Member> chain;
  uint64_t off = 0;
  read_word(k, from, off);
  uint64_t steps_left = (limit - k->data_start) / kMinBlock + 1;
  Block b;
  while (off != 0) {
    if (steps_left-- == 0 || !read_block(k, off, limit, b).ok() || !b.live() ||
        bucket_of(k->hash_size, n, b.hash) != split)
      return ok();
    chain.push_back({off, b.hash % (2 * m) != split});
    off = b.next;
  }

  uint64_t first;
  unsigned s = segment_of(k->hash_size, n, first);
  if (n == first) {
    if (Status st = add_segment(k, s, first); !st.ok()) return st;
    if (Status st = data_end(k, limit); !st.ok()) return st;
  }
  uint64_t to;
  if (Status st = bucket_word(k, n, limit, to); !st.ok()) return st;
  uint64_t stay = from, move = to;
  for (const Member& r : chain) {
    uint64_t& link = r.moves ? move : stay;
    if (Status st = put_if_changed(k, link, r.off); !st.ok()) return st;
    link = r.off + 8;
  }
  if (Status st = put_if_changed(k, stay, 0); !st.ok()) return st;
  if (Status st = put_if_changed(k, move, 0); !st.ok()) return st;
  k->batch.set(kOffBuckets, n + 1);
  return ok();
}

}  // namespace kiv
