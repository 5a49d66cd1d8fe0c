// Walks over the data area block by block: the traversal, which checks the
// file's invariants as it goes, and the rescue, which trusts nothing past
// the file header.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"

namespace kiv {

namespace {

// A record's offset as a summand: the sum over the records the pass met
// equals the sum over the records the chains reach only when both are the
// same set (but with odds of 2^-64).
uint64_t token(uint64_t off) {
  uint64_t x = off * 0x9e3779b97f4a7c15ULL;
  return x ^ (x >> 29);
}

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

// After a full pass over an unchanged file: every record the pass met is
// reached from the bucket its hash names, once; every chain ends (next 0)
// after records of its own bucket only; no key is stored twice; and the
// record count is right. Walks every chain: `records` steps in all, one
// read of a record's header each, and a comparison of keys only between
// records of one chain with equal hashes.
Status check_links(KIV* k, uint64_t limit, int records, uint64_t nodes) {
  uint64_t expected = 0;
  read_word(k, kOffCount, expected);
  if (expected != static_cast<uint64_t>(records))
    return corrupt(kOffCount, "record count " + std::to_string(expected) + " but " +
                                  std::to_string(records) + " records found");
  uint64_t buckets;
  if (Status s = bucket_count(k, buckets); !s.ok()) return s;
  // Words of a batch or a dead writer's journal lie over the file: then
  // every word is read through them.
  const bool plain = !k->batch.active && k->recovered.empty();
  uint64_t steps_left = static_cast<uint64_t>(records), reached = 0;
  std::vector<Member> chain;
  // The heads of the chains some buckets ahead are fetched into the cache
  // while the chains before them are walked: most chains are one or two
  // records long, so their reads then seldom wait for memory.
  constexpr uint64_t kAhead = 16;
  for (uint64_t i = 0; i < buckets; ++i) {
    uint64_t at, off;
    if (plain && i + kAhead < buckets) {
      uint64_t ahead_at, ahead;
      if (bucket_word(k, i + kAhead, limit, ahead_at).ok() && read_word(k, ahead_at, ahead) &&
          ahead >= k->data_start && ahead < limit && limit - ahead >= kMinBlock)
        if (const uint8_t* p = bytes_at(k, ahead, kRecordHeader)) __builtin_prefetch(p);
    }
    if (Status s = bucket_word(k, i, limit, at); !s.ok()) return s;
    if (!read_word(k, at, off)) return corrupt(at, "bucket table cut short");
    chain.clear();
    while (off != 0) {
      if (off % kAlign != 0 || off < k->data_start || off >= limit || limit - off < kMinBlock)
        return corrupt(at, "hash chain leaves the data area");
      if (steps_left-- == 0) return corrupt(off, "hash chain loops or reaches a record twice");
      const uint8_t* h = bytes_at(k, off, kRecordHeader);
      if (!h) return corrupt(off, "block lies past the end of the file");
      uint64_t w0 = load64(h), next = load64(h + 8);
      uint32_t hash = load32(h + 28);
      if (!plain) {
        read_word(k, off, w0);
        read_word(k, off + 8, next);
      }
      if (static_cast<uint32_t>(w0) != kLiveMagic)
        return corrupt(off, "hash chain reaches a block that is not a record");
      if (bucket_of(k->hash_size, buckets, hash) != i)
        return corrupt(off, "record in the wrong hash chain");
      chain.push_back({hash, off});
      reached += token(off);
      at = off + 8;
      off = next;
    }
    if (chain.size() < 2) continue;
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
  }
  if (steps_left != 0 || reached != nodes)
    return corrupt(kHeaderPage, "records not reached from the bucket their hash names");
  return ok();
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

}  // namespace

// Blocks tile the data area from its start to the end of data, so one pass
// in file order visits every record once. Records the callback writes are
// not visited: they carry a later sequence number, and lie past the end of
// data at the start or in blocks freed since. A full pass over an unchanged
// file also checks the links (check_links).
Status scan(KIV* k, kiv_traverse_func fn, void* priv, int& count) {
  count = 0;
  TraversalScope scope(k);
  Traversal& t = *scope;
  if (Status s = data_end(k, t.limit); !s.ok()) return s;
  read_word(k, kOffSeq, t.seq);
  const uint64_t limit = t.limit;
  uint64_t end = limit;  // the end of data now: the callback may append
  uint64_t mutations = k->mutations;
  uint64_t nodes = 0;  // the records' offsets, summed as tokens
  uint64_t off = k->data_start;
  Block b;
  std::vector<uint8_t> copy;
  // The whole data area is read: its pages are mapped in one go. Mapped as
  // it is now, the file covers the data area, so no read during the pass
  // moves the mapping (nobody can commit meanwhile).
  if (!k->file.remap()) return io_error("cannot map the file");
  k->file.populate(k->data_start, limit - k->data_start, false);
  while (off < limit) {
    t.pos = off;
    if (Status s = read_block(k, off, limit, b); !s.ok()) return s;
    if (b.live() && (b.seq <= t.seq || t.carried.erase(off) > 0)) {
      if (record_crc(b.key - kRecordHeader, b.key, b.key_len, b.value, b.value_len) != b.crc)
        return corrupt(off, "record fails its checksum");
      if (b.next != 0 && (b.next % kAlign != 0 || b.next < k->data_start || b.next >= end))
        return corrupt(off, "chain link out of range");
      nodes += token(off);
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
  return check_links(k, limit, count, nodes);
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
