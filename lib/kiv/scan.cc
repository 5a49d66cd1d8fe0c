// Walks over the data area block by block: the traversal, which checks the
// file's invariants as it goes, and the rescue, which trusts nothing past
// the file header.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "crc32c.h"
#include "engine.h"

namespace kiv {

namespace {

// Whether nothing lies over the file's own bytes for this handle (no batch,
// no dead writer's patches) and it reads them through the mapping: then a
// pass may read the blocks in place.
bool reads_in_place(KIV* k) {
  return !k->batch.active && k->batch.pending.empty() && k->recovered.empty() &&
         k->file.maps_reads();
}

// One link (or the pass's meeting of a record) as a summand: the block it
// reaches and the bucket it was found in. For a fixed bucket it is a
// bijection of the offset, so a link changed in one word always changes the
// sum; two different sets of links give equal sums by a chance of 2^-64.
uint64_t token(uint64_t off, uint64_t bucket) {
  uint64_t x = off + bucket * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Room for `n` 32-bit values, for one traversal: anonymous memory asked
// for in huge pages, so that the few megabytes of a large file cost a few
// page faults instead of a thousand.
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(uint64_t n) {
    constexpr uint64_t kHuge = uint64_t{2} << 20;
    if (n > (SIZE_MAX - 2 * kHuge) / 4) throw std::bad_alloc();
    len_ = (4 * n + kHuge - 1) / kHuge * kHuge + kHuge;
    void* p = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
    uint8_t* aligned = base_ + (kHuge - reinterpret_cast<uintptr_t>(base_) % kHuge) % kHuge;
    // Only a wish; and not for less than an eighth of a huge page: clearing
    // one costs about as much as faulting in 64 small pages (far fewer
    // in a virtual machine).
    if (4 * n >= kHuge / 8) (void)madvise(aligned, len_ - kHuge, MADV_HUGEPAGE);
    data_ = reinterpret_cast<uint32_t*>(aligned);
    size_ = n;
  }
  ~Scratch() {
    if (base_) munmap(base_, len_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void swap(Scratch& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(len_, o.len_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }
  uint32_t* data() { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  size_t len_ = 0;
  uint32_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// The bytes of the file that a pass reads with pread, a window at a time:
// large sequential reads into one buffer cost a fraction of the first
// touches of as many mapped pages, and leave the mapping alone.
class Window {
 public:
  static constexpr uint64_t kSize = 256 << 10;
  Window() : room_(kSize / 4), buf_(reinterpret_cast<uint8_t*>(room_.data())) {}
  // Bytes [at, at + len) when the window holds them, else null.
  const uint8_t* get(uint64_t at, uint64_t len) const {
    return at >= off_ && at - off_ <= len_ && len <= len_ - (at - off_) ? buf_ + (at - off_)
                                                                        : nullptr;
  }
  void clear() { len_ = 0; }
  // Reads the file from `at` on, up to `limit`: false on a read error.
  bool fill(File& file, uint64_t at, uint64_t limit) {
    len_ = 0;
    off_ = at;
    int64_t n = file.read_upto(buf_, static_cast<size_t>(std::min(kSize, limit - at)), at);
    if (n < 0) return false;
    len_ = static_cast<uint64_t>(n);
    return true;
  }

 private:
  Scratch room_;
  uint8_t* buf_;
  uint64_t off_ = 0, len_ = 0;
};

// The hashes of the records met, and how many there are of each value of
// the top 11 bits.
class Hashes {
 public:
  // Room for about `n` records.
  void reserve(uint64_t n) { Scratch(n + n / 8 + 1024).swap(all_); }
  void add(uint32_t hash) {
    if (size_ == all_.size()) grow();
    all_.data()[size_++] = hash;
    ++top_[hash >> kLowBits];
  }
  // Every hash that occurs more than once (one or more times each).
  std::vector<uint32_t> repeated();

 private:
  void grow();
  static constexpr unsigned kLowBits = 21;
  Scratch all_;
  uint64_t size_ = 0;
  std::array<uint64_t, size_t{1} << (32 - kLowBits)> top_{};
};

void Hashes::grow() {
  Scratch more(2 * all_.size());
  std::copy(all_.data(), all_.data() + size_, more.data());
  all_.swap(more);
}

std::vector<uint32_t> Hashes::repeated() {
  std::vector<uint32_t> out;
  uint32_t* all = all_.data();
  if (size_ < 4096) {
    std::sort(all, all + size_);
    for (uint64_t i = 1; i < size_; ++i)
      if (all[i] == all[i - 1]) out.push_back(all[i]);
    return out;
  }
  // In bins by the top bits, then one bin at a time through a bitmap of the
  // low bits that stays in the cache: no sort, and one pass over them.
  // The bins, and after them the bitmap (fresh memory is zero).
  constexpr uint32_t kLow = (uint32_t{1} << kLowBits) - 1;
  Scratch room(size_ + 2 + (uint64_t{1} << kLowBits) / 32);
  uint32_t* bins = room.data();
  auto* seen = reinterpret_cast<uint64_t*>(bins + (size_ + 1) / 2 * 2);
  std::array<uint64_t, size_t{1} << (32 - kLowBits)> at;
  uint64_t sum = 0;
  for (size_t i = 0; i < at.size(); ++i) at[i] = std::exchange(sum, sum + top_[i]);
  for (uint64_t i = 0; i < size_; ++i) bins[at[all[i] >> kLowBits]++] = all[i];
  for (uint64_t begin = 0, i = 0; i < at.size(); begin = at[i++]) {
    // at[i] is now the end of bin i.
    for (uint64_t j = begin; j < at[i]; ++j) {
      uint32_t low = bins[j] & kLow;
      uint64_t bit = uint64_t{1} << (low % 64);
      if (seen[low / 64] & bit) out.push_back(bins[j]);
      seen[low / 64] |= bit;
    }
    for (uint64_t j = begin; j < at[i]; ++j) seen[(bins[j] & kLow) / 64] = 0;
  }
  return out;
}

// What the pass gathers for the link check: the sum of a token for every
// live record met (in its bucket) less one for every link out of a record,
// every record's hash, and the records whose next link rises.
struct Links {
  uint64_t buckets = 0;
  Status table;               // why the bucket count is unusable, if it is
  uint64_t two_m = 1, m = 1;  // the bucket of a hash: see bucket_of
  uint64_t balance = 0;
  Hashes hashes;
  // The records whose next link does not lead to a lower offset, in file
  // order: every loop has one.
  std::vector<uint64_t> rising;

  void start(KIV* k, uint64_t expected_records) {
    table = bucket_count(k, buckets);
    if (!table.ok()) buckets = k->hash_size;
    m = k->hash_size << (std::bit_width(buckets / k->hash_size) - 1);
    two_m = 2 * m;
    hashes.reserve(expected_records);
  }
  uint64_t bucket(uint32_t hash) const {
    uint32_t b = hash % static_cast<uint32_t>(two_m);
    return b < buckets ? b : b - m;  // b < 2m, and buckets >= m
  }
  void meet(uint64_t off, uint32_t hash, uint64_t next) {
    uint64_t i = bucket(hash);
    balance += token(off, i) - (token(next, i) & (0 - uint64_t{next != 0}));
    hashes.add(hash);
    if (next >= off) rising.push_back(off);
  }
};

struct Member {
  uint32_t hash;
  uint64_t off;
};

// Records of one chain with equal hashes: their keys must differ.
Status distinct_keys(KIV* k, uint64_t limit, const Member* m, size_t n) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  keys.reserve(n);
  Block b;
  for (size_t i = 0; i < n; ++i) {
    if (Status s = read_block(k, m[i].off, limit, b); !s.ok()) return s;
    keys.emplace_back(std::string(reinterpret_cast<const char*>(b.key), b.key_len), m[i].off);
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < n; ++i)
    if (keys[i].first == keys[i - 1].first)
      return corrupt(keys[i].second, "key stored twice (also at offset " +
                                         std::to_string(keys[i - 1].second) + ")");
  return ok();
}

// Within one chain, records of equal hash have different keys.
Status chain_keys_differ(KIV* k, uint64_t limit, std::vector<Member>& chain) {
  std::sort(chain.begin(), chain.end(),
            [](const Member& a, const Member& b) { return a.hash < b.hash; });
  for (size_t g = 0; g < chain.size();) {
    size_t e = g + 1;
    while (e < chain.size() && chain[e].hash == chain[g].hash) ++e;
    if (e - g > 1) {
      if (Status s = distinct_keys(k, limit, &chain[g], e - g); !s.ok()) return s;
    }
    g = e;
  }
  return ok();
}

// Walks the chain of bucket `index` into `chain`, one of `steps_left` per
// record: it must reach live records of that bucket only, and end.
Status walk_chain(KIV* k, uint64_t limit, uint64_t buckets, uint64_t index, uint64_t& steps_left,
                  std::vector<Member>& chain) {
  chain.clear();
  uint64_t at, off;
  if (Status s = bucket_word(k, index, limit, at); !s.ok()) return s;
  if (!read_word(k, at, off)) return corrupt(at, "bucket table cut short");
  while (off != 0) {
    if (off % kAlign != 0 || off < k->data_start || off >= limit || limit - off < kMinBlock)
      return corrupt(at, "hash chain leaves the data area");
    if (steps_left-- == 0) return corrupt(off, "hash chain loops or reaches a record twice");
    const uint8_t* h = bytes_at(k, off, kRecordHeader);
    if (!h) return corrupt(off, "block lies past the end of the file");
    uint32_t hash = decode_record_header(h).hash;
    uint64_t w0 = 0, next = 0;
    read_word(k, off, w0);
    read_word(k, off + 8, next);
    if (static_cast<uint32_t>(w0) != kLiveMagic)
      return corrupt(off, "hash chain reaches a block that is not a record");
    if (bucket_of(k->hash_size, buckets, hash) != index)
      return corrupt(off, "record in the wrong hash chain");
    chain.push_back({hash, off});
    at = off + 8;
    off = next;
  }
  return ok();
}

// Reads the bucket table in order, segment by segment, and adds a token for
// every bucket's head to `heads`.
Status sum_heads(KIV* k, uint64_t limit, uint64_t buckets, uint64_t& heads, Window& w) {
  constexpr uint64_t kRun = 8192;  // words read in one go
  static_assert(8 * kRun <= Window::kSize);
  const bool plain = reads_in_place(k);
  for (uint64_t first = 0; first < buckets;) {
    uint64_t at;
    if (Status s = bucket_word(k, first, limit, at); !s.ok()) return s;
    // Segment 0 holds the first hash size buckets, and each later segment
    // as many as all before it.
    uint64_t end = std::min(buckets, first < k->hash_size ? k->hash_size : 2 * first);
    for (uint64_t i = first; i < end;) {
      uint64_t run = std::min(end - i, kRun);
      const uint8_t* p = nullptr;
      if (plain) {
        if (!w.fill(k->file, at, at + 8 * run)) return io_error("cannot read the file");
        p = w.get(at, 8 * run);
        if (!p) return corrupt(at, "bucket table cut short");
      }
      for (uint64_t j = 0; j < run; ++j, ++i, at += 8) {
        uint64_t head;
        if (p)
          head = load64(p + 8 * j);
        else if (!read_word(k, at, head))
          return corrupt(at, "bucket table cut short");
        // Without a branch: about a third of the buckets are empty, at
        // random.
        heads += token(head, i) & (0 - uint64_t{head != 0});
      }
    }
    first = end;
  }
  return ok();
}

// Once the sums agree, every record is reached by exactly one link, of its
// own bucket: the records form chains from the bucket words, each ending at
// a record whose next is 0, and perhaps loops that no bucket word reaches.
// Along a loop the offsets come back to where they began, so every loop
// has a rising link (to an offset not below its own). From each record with
// a rising link the chain is followed down to the next such record (or its
// end): each record is passed at most once, since it has one link in. The
// records with rising links then make a smaller graph, which has a loop
// exactly when the chains do. False when there is a loop, or anything the
// sums should have excluded (the caller then looks for the fault).
bool no_loops(KIV* k, uint64_t limit, uint64_t records, const std::vector<uint64_t>& rising) {
  const uint8_t* data = reads_in_place(k) && limit > k->data_start
                            ? bytes_at(k, k->data_start, limit - k->data_start)
                            : nullptr;
  auto next_of = [&](uint64_t off, uint64_t& next) {
    if (off % kAlign != 0 || off < k->data_start || off >= limit || limit - off < kMinBlock)
      return false;
    if (data) {
      next = load64(data + (off - k->data_start) + 8);
      return true;
    }
    return read_word(k, off + 8, next);
  };
  // to[i]: 1 + the index of the rising record that the chain from rising[i]
  // comes to next, or 0 when the chain ends first.
  std::vector<uint32_t> to(rising.size());
  uint64_t steps_left = records;
  for (size_t i = 0; i < rising.size(); ++i) {
    uint64_t at;
    if (!next_of(rising[i], at)) return false;
    for (;;) {
      uint64_t next;
      if (steps_left-- == 0 || !next_of(at, next)) return false;
      if (next != 0 && next >= at) {
        auto it = std::lower_bound(rising.begin(), rising.end(), at);
        if (it == rising.end() || *it != at) return false;
        to[i] = static_cast<uint32_t>(it - rising.begin()) + 1;
        break;
      }
      if (next == 0) break;
      at = next;
    }
  }
  // Each walk marks what it passes with its own stamp: coming back to its
  // own stamp is a loop, to another's (or to an end) is not.
  std::vector<uint32_t> stamp(rising.size());
  for (size_t i = 0; i < rising.size(); ++i) {
    const uint32_t mine = static_cast<uint32_t>(i) + 1;
    uint32_t j = mine;
    while (j != 0 && stamp[j - 1] == 0) {
      stamp[j - 1] = mine;
      j = to[j - 1];
    }
    if (j != 0 && stamp[j - 1] == mine) return false;
  }
  return true;
}

// Called when the sums disagree, to say where: walks every chain, and
// names the first record that no chain reaches when all of them end well.
Status find_bad_link(KIV* k, uint64_t limit, uint64_t buckets, uint64_t records) {
  uint64_t steps_left = records;
  std::vector<Member> chain;
  std::vector<uint64_t> reached;
  for (uint64_t i = 0; i < buckets; ++i) {
    if (Status s = walk_chain(k, limit, buckets, i, steps_left, chain); !s.ok()) return s;
    for (const Member& r : chain) reached.push_back(r.off);
  }
  std::sort(reached.begin(), reached.end());
  Block b;
  for (uint64_t off = k->data_start; off < limit; off += b.size) {
    if (Status s = read_block(k, off, limit, b); !s.ok()) return s;
    if (b.live() && !std::binary_search(reached.begin(), reached.end(), off))
      return corrupt(off, "record not reached from the bucket its hash names");
  }
  return corrupt(kHeaderPage, "records not reached from the bucket their hash names");
}

// No key twice: equal keys have equal hashes, and records of equal hash
// share a chain (the links are sound by now). Only the chains holding a
// hash found twice are walked, and in them only the keys of equal hashes
// are compared.
Status keys_differ(KIV* k, uint64_t limit, Links& links, uint64_t records) {
  std::vector<uint64_t> buckets;
  for (uint32_t h : links.hashes.repeated()) buckets.push_back(links.bucket(h));
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  uint64_t steps_left = records;
  std::vector<Member> chain;
  for (uint64_t i : buckets) {
    if (Status s = walk_chain(k, limit, links.buckets, i, steps_left, chain); !s.ok()) return s;
    if (Status s = chain_keys_differ(k, limit, chain); !s.ok()) return s;
  }
  return ok();
}

// After a full pass over an unchanged file: the record count is right;
// every record the pass met is reached from the bucket its hash names,
// once; every chain ends (next 0) after records of its own bucket only; and
// no key is stored twice.
//
// Every link (a bucket word or a record's next word) that is not 0 adds a
// token of its target and of the bucket it belongs to (the bucket's own, or
// that of the record it leaves); every live record adds one of itself and
// its bucket. Equal sums mean equal sets (but with odds of 2^-64): every
// link reaches a live record of its own bucket, and every live record is
// reached by exactly one link. The records then form chains, each starting
// at a bucket word and ending at a record whose next is 0, and perhaps
// loops that no bucket word reaches (they change no sum): following the
// chains, which reads only the next word of each record, must reach every
// record.
Status check_links(KIV* k, uint64_t limit, int records, Links& links, Window& w) {
  uint64_t expected = 0;
  read_word(k, kOffCount, expected);
  if (expected != static_cast<uint64_t>(records))
    return corrupt(kOffCount, "record count " + std::to_string(expected) + " but " +
                                  std::to_string(records) + " records found");
  if (!links.table.ok()) return links.table;
  const uint64_t n = static_cast<uint64_t>(records);
  uint64_t heads = 0;
  if (Status s = sum_heads(k, limit, links.buckets, heads, w); !s.ok()) return s;
  if (heads != links.balance || links.rising.size() > UINT32_MAX - 1 ||
      !no_loops(k, limit, n, links.rising))
    return find_bad_link(k, limit, links.buckets, n);
  return keys_differ(k, limit, links, n);
}

}  // namespace

void note_move(KIV* k, uint64_t from, uint64_t from_seq, uint64_t to) {
  for (Traversal* t = k->traversal; t; t = t->outer) {
    bool unvisited =
        t->carried.erase(from) > 0 || (from > t->pos && from < t->limit && from_seq <= t->seq);
    if (unvisited && to != 0) t->carried.insert(to);
  }
}

namespace {

// Registers a traversal on its handle for as long as it runs.
class TraversalScope {
 public:
  explicit TraversalScope(KIV* k) : k_(k) {
    t_.outer = k->traversal;
    k->traversal = &t_;
  }
  ~TraversalScope() { k_->traversal = t_.outer; }
  TraversalScope(const TraversalScope&) = delete;
  TraversalScope& operator=(const TraversalScope&) = delete;
  Traversal& operator*() { return t_; }

 private:
  KIV* k_;
  Traversal t_;
};

// Hands one record to the callback; false when the callback asks to stop.
bool visit(KIV* k, const Block& b, kiv_traverse_func fn, void* priv, std::vector<uint8_t>& copy) {
  // A callback that writes through this handle may move the mapping, and
  // one that reads a file read without the mapping reuses its buffer: it
  // gets a copy. Otherwise it gets the mapped bytes, which stay put (never
  // a null pointer, even for empty data).
  Datum key{const_cast<uint8_t*>(b.key), b.key_len};
  Datum value{const_cast<uint8_t*>(b.value), b.value_len};
  if (k->writable || !k->file.maps_reads()) {
    copy.assign(b.key, b.value + b.value_len);
    copy.push_back(0);
    key.bytes = copy.data();
    value.bytes = copy.data() + b.key_len;
  }
  return fn(k, key, value, priv) == 0;
}

// The pass over blocks read straight from the file, from `off` on, while
// nothing lies over the file and no callback has changed it since the
// traversal began. Block headers are checked as read_block checks them,
// and the crcs of several records are taken at once (the records' streams
// interleave in the processor). It hands back to the general pass, with
// `off` at the block to go on from, at the first block read_block would
// refuse (which then reports it), at a record too long for the window, and
// after a callback that changed the file; `stop` when a callback asked to
// stop. A file cut short under the pass is reported here, as read_block
// reports it.
Status pass_in_place(KIV* k, Traversal& t, uint64_t end, Links& links, kiv_traverse_func fn,
                     void* priv, int& count, uint64_t& off, bool& stop, Window& w) {
  const uint64_t start = k->data_start, limit = t.limit, mutations = k->mutations;
  if (!reads_in_place(k) || !t.carried.empty() || off >= limit) return ok();
  // What the window holds was read before the general pass took over, and
  // may have changed since.
  w.clear();
  const uint32_t seed = live_crc_seed();
  while (off < limit) {
    uint64_t at[kCrcStreams];
    const uint8_t* data[kCrcStreams];
    size_t len[kCrcStreams];
    uint32_t crc[kCrcStreams];
    unsigned n = 0;
    uint64_t pos = off;
    bool refused = false;
    uint64_t need = 0;  // bytes from pos on that the window lacks
    while (n < kCrcStreams && pos < limit) {
      if (limit - pos < kMinBlock) {
        refused = true;
        break;
      }
      const uint8_t* h = w.get(pos, kRecordHeader);
      if (!h) {
        need = kRecordHeader;
        break;
      }
      uint32_t m = load32(h);
      uint64_t size = uint64_t{load32(h + 24)} * kAlign;
      uint64_t used = kRecordHeader + uint64_t{load32(h + 20)};
      if (m == kLiveMagic) used += load32(h + 16);
      if (size < kMinBlock || size > limit - pos ||
          (m != kLiveMagic && m != kTableMagic && m != kFreeMagic && m != kPendingMagic &&
           m != kTombMagic) ||
          (m != kFreeMagic && used > size)) {
        refused = true;
        break;
      }
      // Records written since the start are not visited.
      if (m == kLiveMagic && load64(h + 32) <= t.seq) {
        if (!w.get(pos, used)) {
          need = used;
          break;
        }
        at[n] = pos;
        data[n] = h + 16;
        len[n] = used - 16;
        crc[n] = seed;
        ++n;
      }
      pos += size;
    }
    crc32c_streams(crc, data, len, n);
    for (unsigned i = 0; i < n; ++i) {
      const uint8_t* h = data[i] - 16;
      if (crc[i] != load32(h + 4)) return corrupt(at[i], "record fails its checksum");
      uint64_t next = load64(h + 8);
      if (next != 0 && (next % kAlign != 0 || next < start || next >= end))
        return corrupt(at[i], "chain link out of range");
      links.meet(at[i], load32(h + 28), next);
      if (count == INT32_MAX) return error(KIV_ERR_EINVAL, "too many records to count");
      count++;
      if (!fn) continue;
      // The window is the pass's own: the callback gets its bytes, which
      // nothing it does through the handle moves.
      const uint32_t key_len = load32(h + 16);
      Datum key{const_cast<uint8_t*>(h + kRecordHeader), key_len};
      Datum value{const_cast<uint8_t*>(h + kRecordHeader + key_len), load32(h + 20)};
      t.pos = at[i];
      if (fn(k, key, value, priv) != 0) {
        stop = true;
        return ok();
      }
      // The callback may have written through this handle.
      if (k->mutations != mutations || !reads_in_place(k)) {
        off = i + 1 < n ? at[i + 1] : pos;
        return ok();
      }
    }
    off = pos;
    if (refused) return ok();
    if (need == 0) continue;
    // The block at `off` goes on past the window: the window moves to it.
    if (need > Window::kSize) return ok();
    if (!w.fill(k->file, off, limit)) return io_error("cannot read the file");
    if (!w.get(off, need))
      return corrupt(off, need == kRecordHeader ? "block lies past the end of the file"
                                                : "record lies past the end of the file");
  }
  return ok();
}

// Blocks tile the data area from its start to the end of data, so one pass
// in file order visits every record once. Records the callback writes are
// not visited: they carry a later sequence number, and lie past the end of
// data at the start or in blocks freed since. A full pass over an unchanged
// file also checks the links (check_links).
Status scan_blocks(KIV* k, kiv_traverse_func fn, void* priv, int& count) {
  count = 0;
  TraversalScope scope(k);
  Traversal& t = *scope;
  if (Status s = data_end(k, t.limit); !s.ok()) return s;
  read_word(k, kOffSeq, t.seq);
  const uint64_t limit = t.limit;
  uint64_t end = limit;  // the end of data now: the callback may append
  uint64_t mutations = k->mutations;
  Links links;
  uint64_t expected = 0;
  read_word(k, kOffCount, expected);
  links.start(k, std::min(expected, (limit - std::min(limit, k->data_start)) / kMinBlock));
  uint64_t off = k->data_start;
  Block b;
  std::vector<uint8_t> copy;
  // Mapped as it is now, the file covers the data area, so no read during
  // the pass moves the mapping (nobody can commit meanwhile). A pass that
  // cannot read the file straight reads all of the data area through the
  // mapping: its pages are mapped in one go.
  if (!k->file.remap()) return io_error("cannot map the file");
  if (!reads_in_place(k)) k->file.populate(k->data_start, limit - k->data_start, false);
  Window window;
  while (off < limit) {
    bool stop = false;
    if (Status s = pass_in_place(k, t, end, links, fn, priv, count, off, stop, window); !s.ok())
      return s;
    if (stop) return ok();
    // Its callbacks may have appended (a record replaced ahead of the pass).
    if (Status s = data_end(k, end); !s.ok()) return s;
    if (off >= limit) break;
    t.pos = off;
    if (Status s = read_block(k, off, limit, b); !s.ok()) return s;
    if (b.live() && (b.seq <= t.seq || t.carried.erase(off) > 0)) {
      if (record_crc(b.key - kRecordHeader, b.key, b.key_len, b.value, b.value_len) != b.crc)
        return corrupt(off, "record fails its checksum");
      if (b.next != 0 && (b.next % kAlign != 0 || b.next < k->data_start || b.next >= end))
        return corrupt(off, "chain link out of range");
      links.meet(off, b.hash, b.next);
      if (count == INT32_MAX) return error(KIV_ERR_EINVAL, "too many records to count");
      count++;
      if (fn) {
        if (!visit(k, b, fn, priv, copy)) return ok();
        if (Status s = data_end(k, end); !s.ok()) return s;
      }
    }
    off += b.size;
  }
  // The new versions of records that the callback replaced before their
  // turn, where the pass did not meet them.
  t.pos = UINT64_MAX;
  while (!t.carried.empty()) {
    uint64_t at = *t.carried.begin();
    t.carried.erase(t.carried.begin());
    if (Status s = data_end(k, end); !s.ok()) return s;
    if (Status s = read_block(k, at, end, b); !s.ok()) return s;
    if (!b.live()) continue;
    if (count == INT32_MAX) return error(KIV_ERR_EINVAL, "too many records to count");
    count++;
    if (fn && !visit(k, b, fn, priv, copy)) return ok();
  }
  if (k->mutations != mutations) return ok();
  return check_links(k, limit, count, links, window);
}

}  // namespace

// Memory running out is an error like any other: the caller's locks are
// released as usual.
Status scan(KIV* k, kiv_traverse_func fn, void* priv, int& count) {
  try {
    return scan_blocks(k, fn, priv, count);
  } catch (const std::bad_alloc&) {
    return error(KIV_ERR_OOM, "out of memory");
  }
}

// Looks at every 16-byte boundary for an intact live record; a record found
// is stepped over whole (its size is under its checksum). Of two intact
// records with one key (damage can leave an old one behind) the later write
// wins.
Status rescue(KIV* k, kiv_rescue_func fn, void* priv) {
  uint64_t file_size = k->file.mapped_size();
  uint64_t limit = file_size;
  // Past the end of data lie only blocks of commits that never happened; the
  // end is trusted only when its mirror agrees.
  uint64_t end, mirror;
  if (data_end(k, end).ok() && read_word(k, kOffDataEndMirror, mirror) && mirror == ~end &&
      end <= file_size)
    limit = end;
  uint64_t start = std::min(k->data_start, limit);

  struct Pick {
    uint64_t seq;
    uint64_t off;
  };
  std::map<std::string, Pick> picks;
  uint64_t off = start;
  Block b;
  while (off + kMinBlock <= limit) {
    const uint8_t* p = k->file.view(off, 4);
    if (!p) break;
    uint32_t m = load32(p);
    if ((m == kLiveMagic || m == kFreeMagic) && read_block(k, off, limit, b).ok()) {
      if (b.live() &&
          record_crc(b.key - kRecordHeader, b.key, b.key_len, b.value, b.value_len) == b.crc) {
        std::string key(reinterpret_cast<const char*>(b.key), b.key_len);
        auto [it, added] = picks.try_emplace(std::move(key), Pick{b.seq, off});
        if (!added && b.seq > it->second.seq) it->second = Pick{b.seq, off};
        off += b.size;
        continue;
      }
    }
    off += kAlign;
  }

  std::vector<uint64_t> found;
  found.reserve(picks.size());
  for (const auto& [key, pick] : picks) found.push_back(pick.off);
  picks.clear();
  std::sort(found.begin(), found.end());
  std::vector<uint8_t> copy;
  for (uint64_t at : found) {
    // Without locks a writer may have freed or reused the block since the
    // scan: hand on only what is still an intact record.
    if (!read_block(k, at, limit, b).ok() || !b.live() ||
        record_crc(b.key - kRecordHeader, b.key, b.key_len, b.value, b.value_len) != b.crc)
      continue;
    copy.assign(b.key, b.value + b.value_len);
    copy.push_back(0);
    fn(Datum{copy.data(), b.key_len}, Datum{copy.data() + b.key_len, b.value_len}, priv);
  }
  return ok();
}

}  // namespace kiv
