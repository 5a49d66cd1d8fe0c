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

namespace {

// The hash and next link of the live record at `off`, from its header alone
// (all a split needs), with this handle's pending words laid over it. False
// when no sound live record starts there.
bool link_of(KIV* k, uint64_t off, uint64_t limit, uint32_t& hash, uint64_t& next) {
  if ((k->batch.active && k->batch.may_hold(off)) || !k->recovered.empty()) {
    Block b;
    if (!read_block(k, off, limit, b).ok() || !b.live()) return false;
    hash = b.hash;
    next = b.next;
    return true;
  }
  if (off % kAlign != 0 || off < k->data_start || off > limit || limit - off < kMinBlock)
    return false;
  const uint8_t* p = bytes_at(k, off, kRecordHeader);
  if (!p) return false;
  RecordHeader r = decode_record_header(p);
  if (r.magic != kLiveMagic || r.size < kMinBlock || r.size > limit - off ||
      kRecordHeader + uint64_t{r.key_len} + r.value_len > r.size)
    return false;
  hash = r.hash;
  next = r.next;
  return true;
}

// The words of consecutive buckets, found through the directory once per
// segment rather than once per bucket.
class BucketWords {
 public:
  Status at(KIV* k, uint64_t index, uint64_t limit, uint64_t& off) {
    if (index >= first_ && index < end_) {
      off = base_ + 8 * (index - first_);
      return ok();
    }
    if (Status s = bucket_word(k, index, limit, off); !s.ok()) return s;
    first_ = index;
    end_ = index < k->hash_size ? k->hash_size : 2 * segment_first(k->hash_size, index);
    base_ = off;
    return ok();
  }

 private:
  static uint64_t segment_first(uint64_t hash_size, uint64_t index) {
    uint64_t first;
    segment_of(hash_size, index, first);
    return first;
  }
  uint64_t first_ = 0, end_ = 0, base_ = 0;
};

// Splits buckets in turn until there are `want` of them (or the table is
// full). A damaged chain is left as it is (its reader reports it), and the
// table then stops growing until it is mended.
Status split_until(KIV* k, uint64_t want) {
  uint64_t n;
  if (Status s = bucket_count(k, n); !s.ok()) return s;
  want = std::min<uint64_t>(want, kMaxHashSize);
  if (n >= want) return ok();
  uint64_t limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;

  // The chain being split, in order: each record, its link, where it goes.
  struct Member {
    uint64_t off, next;
    bool moves;
  };
  std::vector<Member> chain;
  BucketWords from_words, to_words;
  for (; n < want; ++n) {
    uint64_t m = level_size(k->hash_size, n), split = n - m, from = 0;
    if (Status s = from_words.at(k, split, limit, from); !s.ok()) return s;
    chain.clear();
    uint64_t off = 0;
    read_word(k, from, off);
    uint64_t steps_left = (limit - k->data_start) / kMinBlock + 1;
    while (off != 0) {
      uint32_t hash;
      uint64_t next;
      if (steps_left-- == 0 || !link_of(k, off, limit, hash, next) ||
          bucket_of(k->hash_size, n, hash) != split)
        return ok();
      chain.push_back({off, next, hash % (2 * m) != split});
      off = next;
    }

    uint64_t first;
    unsigned s = segment_of(k->hash_size, n, first);
    if (n == first) {
      if (Status st = add_segment(k, s, first); !st.ok()) return st;
      if (Status st = data_end(k, limit); !st.ok()) return st;
    }
    uint64_t to = 0, to_now = 0;
    if (Status st = to_words.at(k, n, limit, to); !st.ok()) return st;
    read_word(k, to, to_now);
    // Each link is written only where its value changes: the bucket word
    // of the split bucket held the first record, each record's link the
    // next.
    uint64_t stay = from, move = to, stay_now = chain.empty() ? 0 : chain[0].off, move_now = to_now;
    for (const Member& r : chain) {
      uint64_t& link = r.moves ? move : stay;
      uint64_t& now = r.moves ? move_now : stay_now;
      if (now != r.off)
        if (Status st = put_word(k, link, r.off); !st.ok()) return st;
      link = r.off + 8;
      now = r.next;
    }
    if (stay_now != 0)
      if (Status st = put_word(k, stay, 0); !st.ok()) return st;
    if (move_now != 0)
      if (Status st = put_word(k, move, 0); !st.ok()) return st;
    k->batch.set(kOffBuckets, n + 1);
  }
  return ok();
}

// The number of buckets and of records.
Status behind(KIV* k, uint64_t& n, uint64_t& count) {
  count = 0;
  if (Status s = bucket_count(k, n); !s.ok()) return s;
  read_word(k, kOffCount, count);
  return ok();
}

}  // namespace

Status grow(KIV* k) {
  KIV_REQUIRE(may_write(k));
  uint64_t n, count;
  if (Status s = behind(k, n, count); !s.ok()) return s;
  if (count <= n) return ok();
  // A transaction lets the records run ahead of the buckets by an eighth,
  // then splits its way back in one pass: a load splits in long runs, not
  // a bucket per record. Its lookups meanwhile walk chains a little longer.
  if (k->in_tx && count - n <= n / 8) return ok();
  return split_until(k, count);
}

Status catch_up(KIV* k) {
  KIV_REQUIRE(may_write(k));
  if (k->batch.empty()) return ok();
  uint64_t n, count;
  if (Status s = behind(k, n, count); !s.ok()) return s;
  return split_until(k, count);
}

}  // namespace kiv
